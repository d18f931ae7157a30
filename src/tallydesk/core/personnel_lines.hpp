// Pure parsers of operation-data lines (users, templates, photos): the kind word, the field
// map and the template index rule. No Python here; views point into the caller's buffer
// except the keys, which may be rewritten.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallydesk::core {

// A line split at its first blank: the kind word and, when there is a blank, the field text.
struct KindLine {
  std::string_view kind;
  std::optional<std::string_view> fields;  // nothing: the line has no blank
};
KindLine split_kind(std::string_view line);

// The most pieces one line may carry; a longer field list is refused as a whole.
constexpr std::size_t kMaxFieldPieces = 256;

// The key=value pieces of a field text, in order: pieces split at TAB, each at its first
// "=", pieces without "=" skipped. Every "Pin" in a key becomes "PIN". Nothing when the
// text has more than kMaxFieldPieces pieces.
std::optional<std::vector<std::pair<std::string, std::string_view>>> parse_field_pieces(
    std::string_view field_text);

// A template index or finger number that may be stored and later named in commands: one or
// two ASCII digits with a value from 0 to 99 ("7", "07", "99"); a leading zero is kept.
bool is_template_index(std::string_view text) noexcept;

}  // namespace tallydesk::core
