// Shared by the fuzz targets: the input as text, and a small reader that takes leading
// bytes as numbers for the targets whose parser has more than one argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

struct Input {
  std::string_view rest;

  Input(const std::uint8_t* data, std::size_t size)
      : rest(reinterpret_cast<const char*>(data), size) {}

  // The next byte as a number (0 when the input is used up).
  unsigned byte() {
    if (rest.empty()) return 0;
    unsigned b = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    return b;
  }

  // The text up to the next NUL (or the rest of the input), as a second argument.
  std::string_view part() {
    std::size_t end = rest.find('\0');
    std::string_view out = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return out;
  }
};

}  // namespace fuzz
