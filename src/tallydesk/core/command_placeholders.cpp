// Placeholders of queued command texts.
#include "command_placeholders.hpp"

#include "shared/text.hpp"

namespace tallydesk::core {

namespace text = shared::text;

namespace {

// Byte length of the first `chars` code points of UTF-8 text (all of it when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  while (i < s.size() && chars > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return i;
}

// The text after the first "<marker>=" up to the next such marker.
HandOut photo_key(std::string_view s, HandOutForm form, std::string_view marker) {
  HandOut out;
  out.form = form;
  std::string with_eq(marker);
  with_eq.push_back('=');
  std::size_t at = s.find(with_eq);
  if (at == std::string_view::npos) {
    out.malformed = "photo placeholder without a key";
    return out;
  }
  std::string_view rest = s.substr(at + with_eq.size());
  std::size_t next = rest.find(with_eq);
  out.key = next == std::string_view::npos ? rest : rest.substr(0, next);
  return out;
}

}  // namespace

HandOut classify_hand_out(std::string_view s) {
  HandOut out;
  std::size_t at = s.find(kTemplateMarker);
  if (at != std::string_view::npos && at > 0) {
    out.form = HandOutForm::kTemplate;
    std::string_view tail = s.substr(at);
    out.key = tail.substr(0, prefix_bytes(tail, kTemplateKeyChars));
    std::string_view parts = out.key.substr(kTemplateMarker.size());
    std::vector<std::string_view> pieces = text::split(parts, '_');
    if (pieces.size() != 2) {
      out.malformed = "template placeholder without an identifier and a number";
      return out;
    }
    out.id = pieces[0];
    out.number = pieces[1];
    return out;
  }
  at = s.find(kBioPhotoMarker);
  if (at != std::string_view::npos && at > 0) {
    return photo_key(s, HandOutForm::kBioPhoto, kBioPhotoMarker);
  }
  at = s.find(kUserPhotoMarker);
  if (at != std::string_view::npos && at > 0) {
    return photo_key(s, HandOutForm::kUserPhoto, kUserPhotoMarker);
  }
  if (s.find(kClockMarker) != std::string_view::npos) {
    out.form = HandOutForm::kClock;
  } else if (s == "CHECK ALL") {
    out.form = HandOutForm::kCheckAll;
  } else if (s == "CHECK OP") {
    out.form = HandOutForm::kCheckOp;
  } else if (s == "CHECK LOG") {
    out.form = HandOutForm::kCheckLog;
  }
  return out;
}

std::string fill_template(std::string_view s, std::string_view key, std::string_view tmpl) {
  std::string sized =
      text::replace_all(s, kTemplateSizeMarker, std::to_string(text::utf8_length(tmpl)));
  return text::replace_all(sized, key, tmpl);
}

void append_command_line(std::string& reply, long long id, std::string_view s, bool blank_line) {
  reply.append("C:");
  reply.append(std::to_string(id));
  reply.push_back(':');
  reply.append(s);
  reply.append(blank_line ? "\r\n\r\n" : "\n");
}

}  // namespace tallydesk::core
