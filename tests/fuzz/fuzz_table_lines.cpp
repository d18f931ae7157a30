// Access-panel upload texts: the CR LF and LF line splits, the blank split of a record
// line, the items of a photo line for each photo table, and the console copy with its
// secrets masked.
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "table_lines.hpp"

using namespace tallydesk::core;

namespace {

// The pieces joined again by their separator give back the text.
void check_split(const std::vector<std::string_view>& pieces, std::string_view sep, std::string_view text) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined.append(sep);
    joined.append(pieces[i]);
  }
  if (joined != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const PhotoTable table = static_cast<PhotoTable>(in.byte() % 3);
  std::string_view body = in.rest;
  check_split(split_crlf(body), "\r\n", body);
  std::vector<std::string_view> lines = split_lf(body);
  check_split(lines, "\n", body);
  for (std::string_view line : lines) {
    std::string_view word = before_first_blank(line);
    std::optional<std::string_view> rest = after_first_blank(line);
    if (word.find(' ') != std::string_view::npos) std::abort();
    if (rest ? std::string(word) + " " + std::string(*rest) != line : word != line) std::abort();
    for (const auto& [key, value] : photo_items(rest ? *rest : line, table)) {
      if (key.empty() || key.find('\t') != std::string_view::npos || key.find('=') != std::string_view::npos ||
          value.find('\t') != std::string_view::npos) {
        std::abort();
      }
    }
  }
  mask_table_text(body);
  return 0;
}
