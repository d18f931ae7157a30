// The command builder's checks of caller values: the period bounds of log and photo
// deletions, single-field values such as PINs, the PIN of a user-delete command, and the
// record-break stripping of field values.
#include <cstdlib>
#include <string>

#include "command_text.hpp"
#include "fuzz_input.hpp"
#include "person_text.hpp"

using namespace orderloom::core;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD HH:MM:00" or ":59": the only form a period bound is given in.
void check_bound(const std::optional<std::string>& bound, bool end) {
  if (!bound) return;
  const std::string& b = *bound;
  if (b.size() != 19 || b[4] != '-' || b[7] != '-' || b[10] != ' ' || b[13] != ':' || b[16] != ':' ||
      b.substr(17) != (end ? "59" : "00")) {
    std::abort();
  }
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15}) {
    if (!digit(b[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view text = in.rest;
  check_bound(period_bound(text, false), false);
  check_bound(period_bound(text, true), true);
  if (!is_single_field(strip_record_breaks(text))) std::abort();
  if (auto pin = user_delete_pin(text)) {
    if (pin->find_first_of("=\t \r\n") != std::string_view::npos) std::abort();
  }
  is_user_delete(text);
  return 0;
}
