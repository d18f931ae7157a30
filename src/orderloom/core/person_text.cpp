/*
 * Turns person-related values into text that fits one record. It strips record breaks, formats
 * bio-data placeholder names, and turns a date-time stamp into the start or end of its minute.
 * period_bound relies on digits, days_in_month and char_bytes to validate a stamp before it writes
 * the result.
 */
#include "person_text.hpp"

#include <cstdio>

namespace orderloom::core {

std::string strip_record_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only tab, CR and LF are removed. Other control characters are kept.
    if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::optional<std::string> bio_placeholder(std::int64_t id, std::int64_t number) {
  // The bounds match the fixed field widths of 10 and 2 digits, so every result has exactly 25
  // characters and fits buf.
  if (id < 0 || id > 9999999999LL || number < 0 || number > 99) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "nq_bio_data_%010lld_%02lld", static_cast<long long>(id),
                static_cast<long long>(number));
  return std::string(buf);
}

namespace {

bool digits(std::string_view s, std::size_t from, std::size_t count, int& value) {
  value = 0;
  // The caller must make sure that from + count stays within s. period_bound checks the lengths
  // first.
  for (std::size_t i = from; i < from + count; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 1900 is not a leap year, 2000 is.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Bytes of the one UTF-8 encoded character at the start of `s`: its lead byte and the
// continuation bytes the lead announces; 0 when `s` does not start with a whole character.
std::size_t char_bytes(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char lead = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up cannot start a character, so they
  // leave n at 0.
  if (lead < 0x80) n = 1;
  else if (lead >= 0xC0 && lead < 0xE0) n = 2;
  else if (lead >= 0xE0 && lead < 0xF0) n = 3;
  else if (lead >= 0xF0 && lead < 0xF8) n = 4;
  if (n == 0 || n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::optional<std::string> period_bound(std::string_view stamp, bool end_of_minute) {
  // The separator is one character, so the time of day starts after its bytes.
  const std::size_t sep = stamp.size() > 10 ? char_bytes(stamp.substr(10)) : 0;
  // The separator may be any one character, such as 'T', a blank or a multi-byte character. A tab,
  // CR or LF is refused.
  if (sep == 0 || (sep == 1 && (stamp[10] == '\t' || stamp[10] == '\r' || stamp[10] == '\n'))) {
    return std::nullopt;
  }
  std::string_view time = stamp.substr(10 + sep);
  int year, month, day, hour, minute;
  // The expected shape is YYYY-MM-DD, a separator, then HH:MM. Anything after the minutes is
  // ignored, so "2024-02-29T13:45:10" with end_of_minute gives "2024-02-29 13:45:59".
  if (time.size() < 5 || !digits(stamp, 0, 4, year) || stamp[4] != '-' || !digits(stamp, 5, 2, month) ||
      stamp[7] != '-' || !digits(stamp, 8, 2, day) || !digits(time, 0, 2, hour) || time[2] != ':' ||
      !digits(time, 3, 2, minute)) {
    return std::nullopt;
  }
  // digits accepts only 0 to 9, so no field can be negative. 2023-02-29 is refused because 2023 is
  // not a leap year.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59) {
    return std::nullopt;
  }
  // The output always uses a blank as separator, whatever separator the input had.
  std::string out(stamp.substr(0, 10));
  out += ' ';
  out += time.substr(0, 5);
  out += end_of_minute ? ":59" : ":00";
  return out;
}

}  // namespace orderloom::core
