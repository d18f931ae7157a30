// Operation-data lines of persons and templates: the kind word, the key=value pieces of
// the field text and the template index rule.
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "personnel_lines.hpp"

using namespace tallydesk::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view line = in.rest;
  KindLine kind = split_kind(line);
  if (kind.kind.find(' ') != std::string_view::npos) std::abort();
  if (kind.fields ? std::string(kind.kind) + " " + std::string(*kind.fields) != line : kind.kind != line) {
    std::abort();
  }
  auto pieces = parse_field_pieces(kind.fields ? *kind.fields : line);
  if (!pieces) {
    // Refused only for more pieces than one line may carry.
    std::string_view text = kind.fields ? *kind.fields : line;
    std::size_t tabs = 0;
    for (char c : text) tabs += c == '\t';
    if (tabs < kMaxFieldPieces) std::abort();
    return 0;
  }
  for (const auto& [key, value] : *pieces) {
    if (key.find("Pin") != std::string::npos || key.find('\t') != std::string::npos ||
        value.find('\t') != std::string_view::npos) {
      std::abort();
    }
    if (is_template_index(value) && (value.empty() || value.size() > 2 || value[0] < '0' || value[0] > '9')) {
      std::abort();
    }
    is_template_index(key);
  }
  return 0;
}
