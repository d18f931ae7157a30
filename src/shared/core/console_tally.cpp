/*
 * Rate-limits console lines by kind: admit passes the first per_kind_ lines of each kind, and
 * summaries counts those it held back.
 */
#include "shared/console_tally.hpp"

namespace shared {

bool ConsoleTally::admit(std::string_view kind) {
  for (Kind& k : kinds_) {
    if (k.name == kind) return ++k.seen <= per_kind_;
  }
  kinds_.push_back(Kind{std::string(kind), 1});
  return per_kind_ > 0;
}

std::vector<std::string> ConsoleTally::summaries() const {
  std::vector<std::string> out;
  for (const Kind& k : kinds_) {
    if (k.seen <= per_kind_) continue;
    // Kinds never over the limit get no line; per_kind_ 3 with seen 5 reports "2 more".
    out.push_back("[*]... and " + std::to_string(k.seen - per_kind_) + " more lines like \"" + k.name + "\"");
  }
  return out;
}

}  // namespace shared
