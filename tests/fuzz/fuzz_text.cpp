// The shared text helpers every parser builds on: splits, fields, UTF-8 checks.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "shared/text.hpp"

namespace text = shared::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  char sep = static_cast<char>(in.byte());
  std::string_view s = in.rest;
  text::split(s, sep);
  text::split(s, std::string_view("\r\n"));
  text::split_lines(s);
  text::parse_fields(s, sep);
  text::split_once(s, '=');
  text::trim(s);
  if (text::is_valid_utf8(s) && text::utf8_length(s) > s.size()) std::abort();
  text::replace_all(s, ",", "\n");
  return 0;
}
