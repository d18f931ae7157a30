// Pure parsers of the access-panel uploads: the line splits of real-time event texts (CR LF)
// and table-data bodies (LF), the table word of a record line, the items of photo lines
// with their per-table key names, and the console copy of a body with secrets masked.
// No Python here: results point into the caller's buffer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallydesk::core {

// The pieces of `text` between CR LF pairs, empty ones included; a lone CR or LF stays in
// its piece.
std::vector<std::string_view> split_crlf(std::string_view text);

// The pieces of `text` between line feeds, empty ones included; a CR before the LF stays
// at the end of its piece.
std::vector<std::string_view> split_lf(std::string_view text);

// The text after the first blank (0x20) of a record line; nothing when it has none.
std::optional<std::string_view> after_first_blank(std::string_view line);

// The text before the first blank of a line (the whole line when it has none).
std::string_view before_first_blank(std::string_view line);

// The photo tables of a table-data upload; each names four keys its own way.
enum class PhotoTable { kUserPic, kBioPhoto, kAttPhoto };

// The TAB-separated items of a photo line, each cut at its first "=" (the value keeps any
// further "="); an item without "=" or beginning with "=" is left out. The keys "pin",
// "content", "size" and "filename" get the table's spelling. Keys and values are not
// trimmed. A later item with the same key is listed after the earlier one.
std::vector<std::pair<std::string_view, std::string_view>> photo_items(std::string_view items,
                                                                       PhotoTable table);

// A console copy of a table-data or real-time body: the values of passwords, card numbers
// and template or photo payloads (in either spelling of the keys) replaced by "***".
std::string mask_table_text(std::string_view text);

}  // namespace tallydesk::core
