// Command-result bodies and records, and the console masking.
#include "command_records.hpp"
#include "fuzz_input.hpp"

using namespace tallydesk::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view whole = in.rest;
  parse_posts(whole);
  std::string_view sep = in.part();
  parse_a_post(in.rest, sep);
  mask_secrets(whole);
  return 0;
}
