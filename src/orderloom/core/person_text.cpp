#include "person_text.hpp"

#include <cstdio>

namespace orderloom::core {

std::string strip_record_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::optional<std::string> bio_placeholder(std::int64_t id, std::int64_t number) {
  if (id < 0 || id > 9999999999LL || number < 0 || number > 99) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "nq_bio_data_%010lld_%02lld", static_cast<long long>(id),
                static_cast<long long>(number));
  return std::string(buf);
}

namespace {

bool digits(std::string_view s, std::size_t from, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::string> period_bound(std::string_view stamp, bool end_of_minute) {
  if (stamp.size() < 16) return std::nullopt;
  int year, month, day, hour, minute;
  if (!digits(stamp, 0, 4, year) || stamp[4] != '-' || !digits(stamp, 5, 2, month) ||
      stamp[7] != '-' || !digits(stamp, 8, 2, day) || (stamp[10] != ' ' && stamp[10] != 'T') ||
      !digits(stamp, 11, 2, hour) || stamp[13] != ':' || !digits(stamp, 14, 2, minute)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59) {
    return std::nullopt;
  }
  std::string out(stamp.substr(0, 10));
  out += ' ';
  out += stamp.substr(11, 5);
  out += end_of_minute ? ":59" : ":00";
  return out;
}

}  // namespace orderloom::core
