// Pure parsers of the access-panel uploads.
#include "table_lines.hpp"

#include <array>

#include "command_records.hpp"

namespace tallydesk::core {

namespace {

// Each separator match starts a new piece, so "a\r\n\r\nb" gives "a", "", "b", and an empty text
// gives one empty piece. The separator must not be empty, because start would then never advance;
// the callers here pass CR LF, LF or TAB.
std::vector<std::string_view> split_at(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

std::vector<std::string_view> split_crlf(std::string_view text) { return split_at(text, "\r\n"); }

std::vector<std::string_view> split_lf(std::string_view text) { return split_at(text, "\n"); }

std::optional<std::string_view> after_first_blank(std::string_view line) {
  std::size_t at = line.find(' ');
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + 1);
}

std::string_view before_first_blank(std::string_view line) { return line.substr(0, line.find(' ')); }

std::vector<std::pair<std::string_view, std::string_view>> photo_items(std::string_view items,
                                                                       PhotoTable table) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (std::string_view item : split_at(items, "\t")) {
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = item.substr(0, eq);
    std::string_view value = item.substr(eq + 1);
    // AttPhoto keys stay as sent. The other tables rename the lower-case keys, and rename
    // "filename" only for UserPic, so "pin=7\tsize=10" in BioPhoto gives PIN=7 and Size=10.
    if (table != PhotoTable::kAttPhoto) {
      if (key == "pin") key = "PIN";
      else if (key == "content") key = "Content";
      else if (key == "size") key = "Size";
      else if (key == "filename" && table == PhotoTable::kUserPic) key = "FileName";
    }
    out.emplace_back(key, value);
  }
  return out;
}

std::string mask_table_text(std::string_view text) {
  // The command channel's keys first (Passwd, Password, Template, Face, Content, ...), then
  // the lower-case and card keys of panel tables and real-time events.
  static constexpr std::array<std::string_view, 10> kPanelKeys = {
      "password=", "cardno=", "CardNo=", "Card=", "card=", "template=", "tmp=", "face=", "content=", "Pwd="};
  // The second pass sees the "***" already written by the first. A panel key such as "Pwd=" still
  // matches only at a field start, so an already masked "ComPwd=***" is left alone.
  std::string once = mask_secrets(text);
  return mask_fields(once, kPanelKeys.data(), kPanelKeys.size());
}

}  // namespace tallydesk::core
