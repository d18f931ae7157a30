// Operation-data line parsing: kind word, field pieces and the template index rule.
#include "personnel_lines.hpp"

namespace tallydesk::core {

// "USER PIN=1" gives kind "USER" and fields "PIN=1"; "USER " gives a field text that is empty but
// present.
KindLine split_kind(std::string_view line) {
  KindLine out;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    out.kind = line;
    return out;
  }
  out.kind = line.substr(0, space);
  out.fields = line.substr(space + 1);
  return out;
}

namespace {

// Only the exact spelling "Pin" is rewritten: "FPin" becomes "FPIN", while "pin" stays as it is.
std::string normalise_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t i = 0;
  while (i < key.size()) {
    if (key.substr(i, 3) == "Pin") {
      out.append("PIN");
      i += 3;
    } else {
      out.push_back(key[i++]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string_view>>> parse_field_pieces(
    std::string_view field_text) {
  std::vector<std::pair<std::string, std::string_view>> out;
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    // The count rises before each piece, so 256 pieces pass and a 257th refuses the whole line.
    if (++pieces > kMaxFieldPieces) return std::nullopt;
    std::size_t tab = field_text.find('\t', start);
    std::string_view piece = field_text.substr(start, tab == std::string_view::npos ? tab : tab - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) out.emplace_back(normalise_key(piece.substr(0, eq)), piece.substr(eq + 1));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return out;
}

bool is_template_index(std::string_view text) noexcept {
  // "100" fails on its length; a sign or a blank fails the digit test.
  if (text.empty() || text.size() > 2) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace tallydesk::core
