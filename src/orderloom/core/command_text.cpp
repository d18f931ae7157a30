/*
 * Builds command texts as plain strings, with no Python objects: time-zone texts, the default
 * Wiegand format block, holiday records, and checks on caller text. The integer and floating
 * tz_adjust overloads follow one rule. Values from -12 to 12 are whole hours, and values beyond
 * that are minutes, split into hours and minutes.
 */
#include "command_text.hpp"

#include <cmath>
#include <cstdio>

namespace orderloom::core {

namespace {

// %02lld pads to at least two digits, and larger values print in full, so zone('+', 123, 5) gives
// "+12305".
std::string zone(char sign, long long hours, long long minutes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%02lld%02lld", sign, hours, minutes);
  return buf;
}

// One Wiegand format record: runs of letters given as (count, letter) pairs on each side.
struct Run {
  int count;
  char letter;
};

std::string letters(std::initializer_list<Run> runs) {
  std::string out;
  // For example, {1,'p'}, {24,'c'}, {1,'p'} gives 26 letters, matching the 26-bit card.
  for (const Run& r : runs) out.append(static_cast<std::size_t>(r.count), r.letter);
  return out;
}

std::string wiegand_record(int id, int bits, std::initializer_list<Run> left,
                           std::initializer_list<Run> right) {
  std::string out = "ID=" + std::to_string(id) + "\tCardBit=" + std::to_string(bits) +
                    "\tSiteCode=0\tFormatName=wiegnt" + std::to_string(bits) + "\tCardFormat=";
  out += letters(left);
  out += ':';
  out += letters(right);
  return out;
}

}  // namespace

std::string tz_adjust(std::int64_t tz) {
  if (tz > 0) {
    // Values above 12 are minutes, so 330 gives "+0530". Values 1 to 12 are hours, so 8 gives
    // "+0800".
    if (tz > 12) return zone('+', tz / 60, tz % 60);
    return zone('+', tz, 0);
  }
  if (tz < -12) {
    // Magnitude without overflow at the smallest value.
    std::uint64_t m = static_cast<std::uint64_t>(-(tz + 1)) + 1;
    return zone('-', static_cast<long long>(m / 60), static_cast<long long>(m % 60));
  }
  // Negative values from -1 to -12 are whole hours, so -5 gives "-0500".
  return zone('-', -tz, 0);
}

namespace {

// The zone text of a float value: hours are the whole part of its magnitude / 60, written
// in full however large (a cast to a 64-bit integer would be out of range beyond 5.5e20).
std::string float_zone(char sign, double hours, double minutes) {
  // 400 bytes holds even the largest double in fixed notation (over 300 digits), plus the sign and
  // minutes.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%c%02.0f%02.0f", sign, std::trunc(hours), std::trunc(minutes));
  return buf;
}

}  // namespace

std::string tz_adjust(double tz) {
  if (tz > 0) {
    if (tz > 12) return float_zone('+', tz / 60, std::fmod(tz, 60.0));
    return float_zone('+', tz, 0);
  }
  double m = std::fabs(tz);
  // Taking fabs before fmod keeps the minutes non-negative. -90.5 gives 1.508 hours and 30.5
  // minutes, printed as "-0130".
  if (tz < -12) return float_zone('-', m / 60, std::fmod(m, 60.0));
  return float_zone('-', m, 0);
}

const std::string& default_wiegand_formats() {
  // The text is built once, on the first call. The initialisation of a local static is
  // thread-safe, and later calls return the same string.
  static const std::string text = [] {
    std::string out(kDefaultWiegandHead);
    out += wiegand_record(2, 26, {{1, 'p'}, {24, 'c'}, {1, 'p'}}, {{13, 'e'}, {13, 'o'}});
    out += '\n';
    out += wiegand_record(4, 34, {{1, 'p'}, {32, 'c'}, {1, 'p'}}, {{17, 'e'}, {17, 'o'}});
    out += '\n';
    out += wiegand_record(6, 36, {{1, 'p'}, {16, 's'}, {18, 'c'}, {1, 'p'}}, {{15, 'o'}, {21, 'e'}});
    out += '\n';
    out += wiegand_record(7, 37, {{1, 'p'}, {16, 's'}, {19, 'c'}, {1, 'p'}},
                          {{18, 'e'}, {1, 'b'}, {18, 'o'}});
    out += '\n';
    out += wiegand_record(9, 50, {{1, 'p'}, {16, 's'}, {32, 'c'}, {1, 'p'}}, {{25, 'e'}, {25, 'o'}});
    out += '\n';
    out += wiegand_record(10, 66, {{1, 'p'}, {64, 'c'}, {1, 'p'}}, {{33, 'e'}, {33, 'o'}});
    return out;
  }();
  return text;
}

std::string holiday_record(std::int64_t day_number) {
  return "Holiday=" + std::to_string(day_number) + "\tHolidayType=0\tLoop=2";
}

bool is_single_field(std::string_view text) noexcept {
  return text.find_first_of("\r\n\t") == std::string_view::npos;
}

std::optional<std::string_view> user_delete_pin(std::string_view command) noexcept {
  // Example: "DATA DELETE user Pin=123\tX" gives "123". A text that ends right after the "=" gives
  // an empty PIN, not nothing.
  std::size_t eq = command.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view rest = command.substr(eq + 1);
  std::size_t end = rest.find_first_of("=\t \r\n");
  return rest.substr(0, end);
}

bool is_user_delete(std::string_view command) noexcept {
  return command.find("DATA DEL_USER PIN") != std::string_view::npos ||
         command.find("DATA DELETE user Pin") != std::string_view::npos;
}

}  // namespace orderloom::core
