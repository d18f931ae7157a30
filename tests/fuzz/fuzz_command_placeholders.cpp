// Placeholders in queued command texts, filled at hand-out.
#include <cstdlib>

#include "command_placeholders.hpp"
#include "fuzz_input.hpp"

using namespace tallydesk::core;

// Feeds the command-placeholder helpers from one input: the first two NUL-separated parts become a
// command text and a key, and the bytes left over serve as values. It checks only that a filled
// template never exceeds the limit computed for the same text and values; every other call just
// has to return without crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view text = in.part();
  std::string_view key = in.part();
  classify_hand_out(text);
  // The limit comes from the same text and leftover bytes, with the whole input size as the third
  // argument, so the check below ties fill_template to it.
  const std::size_t limit = filled_template_limit(text, in.rest, size);
  auto filled = fill_template(text, key, in.rest, limit);
  if (filled && filled->size() > limit) std::abort();
  std::string reply;
  // The input size serves as the number and its low bit as the flag, so both flag values are
  // reached across inputs.
  append_command_line(reply, static_cast<long long>(size), text, size & 1);
  return 0;
}
