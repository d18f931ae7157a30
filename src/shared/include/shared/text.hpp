// Pure text helpers for the device protocol: line and field splitting, trimming and
// encoding checks. No Python here; everything takes string_view and returns views into
// the caller's buffer, so results must not outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared::text {

// Splits at every `sep`; n separators give n + 1 pieces (empty pieces kept).
std::vector<std::string_view> split(std::string_view s, char sep);

// Splits at every occurrence of the separator string `sep` (non-empty).
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// Splits text into lines at LF, dropping one CR that ends a line.
std::vector<std::string_view> split_lines(std::string_view s);

// Splits at the first `sep`: the value may contain further separators.
// `found` is false when `sep` does not occur; then key is the whole text.
struct Split {
  std::string_view key;
  std::string_view value;
  bool found = false;
};
Split split_once(std::string_view s, char sep);

// One key=value field of a device record.
struct Field {
  std::string_view key;
  std::string_view value;
};

// Splits a record into key=value fields at `sep` (TAB by default); each item is cut at its
// first '='. Items without '=' are skipped. Order is kept; duplicates are kept.
std::vector<Field> parse_fields(std::string_view record, char sep = '\t');

// Strips from both ends the ASCII white space that Python's str.strip() removes from ASCII
// text (space, \t, \n, \v, \f, \r and the separators \x1c..\x1f).
std::string_view trim(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);

// Every byte is printable ASCII (0x20..0x7e).
bool is_printable_ascii(std::string_view s);

// Every byte is an ASCII decimal digit (false for empty text).
bool is_digits(std::string_view s);

// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Number of code points of valid UTF-8 text.
std::size_t utf8_length(std::string_view s);

// Joins pieces with a separator.
std::string join(const std::vector<std::string_view>& parts, std::string_view sep);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace shared::text
