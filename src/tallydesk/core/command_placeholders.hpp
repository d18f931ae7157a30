// Placeholders that command builders leave in queued command texts, and the re-check
// rewrites applied when a command is handed out. Pure C++ over UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallydesk::core {

enum class HandOutForm {
  kAsStored,   // no placeholder: the text goes out unchanged
  kTemplate,   // "nq_bio_data_<id:10>_<no:2>" and "nq_bio_size"
  kBioPhoto,   // "...NQ_BIO_PHOTO_PIN=<key>"
  kUserPhoto,  // "...NQ_PERSONNEL_PHOTO_PIN=<key>"
  kClock,      // "SET OPTIONS DateTime=%s,MachineTZ=%s"
  kCheckAll,   // "CHECK ALL"
  kCheckOp,    // "CHECK OP"
  kCheckLog,   // "CHECK LOG"
};

inline constexpr std::string_view kTemplateMarker = "nq_bio_data_";
inline constexpr std::string_view kTemplateSizeMarker = "nq_bio_size";
inline constexpr std::size_t kTemplateKeyChars = 25;
inline constexpr std::string_view kBioPhotoMarker = "NQ_BIO_PHOTO_PIN";
inline constexpr std::string_view kUserPhotoMarker = "NQ_PERSONNEL_PHOTO_PIN";
inline constexpr std::string_view kClockMarker = "SET OPTIONS DateTime=";

// What a stored text needs at hand-out; the first matching form decides.
struct HandOut {
  HandOutForm form = HandOutForm::kAsStored;
  // kTemplate: the whole key and its two parts. kBioPhoto / kUserPhoto: the photo key.
  std::string_view key;
  std::string_view id;
  std::string_view number;
  // Set when the placeholder is malformed (a template key that does not split into an
  // identifier and a number, a photo marker without "="); `key` etc. are then unusable.
  const char* malformed = nullptr;
};

HandOut classify_hand_out(std::string_view text);

// The template command: every "nq_bio_size" replaced by the template's length in
// characters, then every occurrence of the key in that text by the template. One pass over
// the text, so the work is linear in the text and the result; nothing when the result
// would be longer than `max_chars` characters (it stops as soon as that is certain).
std::optional<std::string> fill_template(std::string_view text, std::string_view key,
                                         std::string_view tmpl, std::size_t max_chars);

// The most bytes a poll hands out for one filled template command: the stored text with
// the template in place of one key (what every template command needs), or the bytes of
// the reply's own size limit of `reply_chars` characters, whichever is larger.
std::size_t filled_template_limit(std::string_view text, std::string_view tmpl,
                                  std::size_t reply_chars);

// The reply line of one command: "C:<id>:<text>\n", or "...\r\n\r\n" for panels that
// want the blank line.
void append_command_line(std::string& reply, long long id, std::string_view text, bool blank_line);

}  // namespace tallydesk::core
