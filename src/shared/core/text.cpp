/*
 * Small string_view helpers for splitting, trimming, checking and rewriting text; the split
 * results are views into their input, so the source must outlive them.
 */
#include "shared/text.hpp"

#include <cstdint>

namespace shared::text {

namespace {

// One loop for both split overloads; a char separator keeps the single-character search.
template <typename Sep>
std::vector<std::string_view> split_at(std::string_view s, Sep sep, std::size_t sep_size) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    // Splitting always yields at least one piece: "" gives one empty piece and "a,,b" gives "a",
    // "", "b".
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep_size;
  }
}

}  // namespace

std::vector<std::string_view> split(std::string_view s, char sep) { return split_at(s, sep, 1); }

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  // An empty separator would never advance the search, so the whole text comes back as one piece.
  if (sep.empty()) return {s};
  return split_at(s, sep, sep.size());
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines = split(s, '\n');
  for (auto& line : lines) {
    // Only one carriage return per line is removed, and a text ending in a newline yields a final
    // empty line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return lines;
}

Split split_once(std::string_view s, char sep) {
  std::size_t pos = s.find(sep);
  // Without the separator the whole text is the key, the value is empty and found is false.
  if (pos == std::string_view::npos) return Split{s, {}, false};
  return Split{s.substr(0, pos), s.substr(pos + 1), true};
}

std::vector<Field> parse_fields(std::string_view record, char sep) {
  std::vector<Field> fields;
  for (std::string_view item : split(record, sep)) {
    Split kv = split_once(item, '=');
    // Items without "=" are dropped; the split is at the first "=", so "k=a=b" gives key k and
    // value "a=b".
    if (kv.found) fields.push_back(Field{kv.key, kv.value});
  }
  return fields;
}

namespace {

bool is_ascii_space(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Whitespace is space, the controls 0x09 to 0x0d and the separators 0x1c to 0x1f; bytes of 0x80
  // and above never count.
  return u == ' ' || (u >= 0x09 && u <= 0x0d) || (u >= 0x1c && u <= 0x1f);
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size() && is_ascii_space(s[begin])) ++begin;
  std::size_t end = s.size();
  while (end > begin && is_ascii_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool is_printable_ascii(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return false;
  }
  return true;
}

bool is_digits(std::string_view s) {
  // Only ASCII digits count, and an empty text is not digits.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lone continuation bytes and the lead bytes 0xc0, 0xc1 and 0xf5 upward are refused outright,
    // since the last could only start overlong or out-of-range sequences.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong and surrogate forms are refused: E0 80 80 decodes to 0, below 0x800, and fails, as
    // does ED A0 80, which gives the surrogate 0xd800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    i += len;
  }
  return true;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) {
    // Counts bytes that are not continuation bytes (10xxxxxx), which equals the code point count
    // for valid UTF-8.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
  }
  return count;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(s);
  std::size_t start = 0;
  for (;;) {
    // Matches are taken left to right without overlap: "aaa" with "aa" replaced by "b" gives "ba".
    std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) {
      out.append(s.substr(start));
      return out;
    }
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
}

}  // namespace shared::text
