/*
 * Parses a Python-style parameter list such as "a, b=1, *, c, **kw" into Parameter records, or
 * nullopt when an item breaks one of the checks below. split_items cuts the text at top-level
 * commas, then items are classified in order while flags track whether "/", "*" and a default have
 * appeared. In that example a and b are positional_or_keyword (b with default text "1"), c is
 * keyword_only and kw is var_keyword.
 */
#include "shared/parameters.hpp"

#include <cctype>
#include <set>

namespace shared {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Letters, digits and underscores, not starting with a digit; an empty name is refused.
bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Top-level comma-separated items; nullopt on unbalanced brackets or quotes.
std::optional<std::vector<std::string_view>> split_items(std::string_view text) {
  std::vector<std::string_view> items;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      // A backslash inside quotes skips the next character, so an escaped quote does not close the
      // string.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') {
      // A closing bracket with no open one makes the whole text invalid.
      if (--depth < 0) return std::nullopt;
    } else if (c == ',' && depth == 0) {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quote || depth != 0) return std::nullopt;
  items.push_back(text.substr(start));
  return items;
}

}  // namespace

std::optional<std::vector<Parameter>> parse_parameters(std::string_view text) {
  std::vector<Parameter> out;
  // Blank text is a valid empty list, not an error.
  if (trim(text).empty()) return out;
  auto items = split_items(text);
  if (!items) return std::nullopt;
  // A trailing comma is allowed, as in Python.
  if (items->size() > 1 && trim(items->back()).empty()) items->pop_back();

  bool keyword_only = false, seen_slash = false, seen_star = false, seen_default = false;
  std::set<std::string> names;
  for (std::string_view raw : *items) {
    std::string_view item = trim(raw);
    if (item.empty()) return std::nullopt;
    // Nothing may follow a **name item.
    if (!out.empty() && out.back().kind == Parameter::Kind::var_keyword) return std::nullopt;
    if (item == "/") {
      if (seen_slash || seen_star || out.empty()) return std::nullopt;
      // "/" makes every parameter before it positional-only; it may not come first, twice, or
      // after a star.
      for (Parameter& p : out) p.kind = Parameter::Kind::positional_only;
      seen_slash = true;
      continue;
    }
    Parameter p;
    std::string_view name = item;
    if (item.substr(0, 2) == "**") {
      name = trim(item.substr(2));
      p.kind = Parameter::Kind::var_keyword;
    } else if (item.front() == '*') {
      if (seen_star) return std::nullopt;
      seen_star = true;
      keyword_only = true;
      name = trim(item.substr(1));
      if (name.empty()) continue;  // bare '*': only keyword-only parameters follow
      p.kind = Parameter::Kind::var_positional;
    } else {
      std::size_t eq = item.find('=');
      if (eq != std::string_view::npos) {
        name = trim(item.substr(0, eq));
        std::string_view value = trim(item.substr(eq + 1));
        if (value.empty()) return std::nullopt;
        p.default_text = std::string(value);
      }
      p.kind = keyword_only ? Parameter::Kind::keyword_only : Parameter::Kind::positional_or_keyword;
      // Among positional parameters a default, once seen, is required on each later one;
      // keyword-only ones are exempt.
      if (!keyword_only) {
        if (p.default_text) seen_default = true;
        else if (seen_default) return std::nullopt;
      }
    }
    // Duplicate names are caught through the set, so "a, a" is refused.
    if (!is_identifier(name) || !names.insert(std::string(name)).second) return std::nullopt;
    p.name = std::string(name);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace shared
