// The parameter texts of module functions.
#include "fuzz_input.hpp"
#include "shared/parameters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  shared::parse_parameters(in.rest);
  return 0;
}
