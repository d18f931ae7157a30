// Texts of the device gate: forwarded addresses, serial numbers, registration bodies.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "gate_text.hpp"

using namespace tallydesk::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view text = in.rest;
  std::string_view first = first_forwarded_address(text);
  if (first.size() > text.size()) std::abort();
  is_ip_address(first);
  is_ip_address(text);
  acceptable_serial(text, 50);
  registry_info_text(text);
  return 0;
}
