// Placeholders of queued command texts.
#include "command_placeholders.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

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

namespace {

// Streams text through a search for `key` and replaces every match by `with`, leftmost
// first and never overlapping, as a find-and-replace from left to right does. The search
// keeps the longest key prefix that ends the text so far (Knuth-Morris-Pratt), so every
// byte is looked at a bounded number of times whatever the key and the text.
class KeyReplacer {
 public:
  KeyReplacer(std::string_view key, std::string_view with, std::size_t max_bytes)
      : key_(key), with_(with), max_(max_bytes), fail_(key.size(), 0) {
    for (std::size_t i = 1, k = 0; i < key.size(); ++i) {
      while (k > 0 && key[i] != key[k]) k = fail_[k - 1];
      if (key[i] == key[k]) ++k;
      fail_[i] = k;
    }
  }

  // False once the result is sure to be longer than the limit.
  bool feed(std::string_view piece) {
    if (key_.empty()) {
      if (out_.size() + piece.size() > max_) return false;
      out_.append(piece);
      return true;
    }
    for (char c : piece) {
      while (matched_ > 0 && key_[matched_] != c) matched_ = fail_[matched_ - 1];
      if (key_[matched_] == c) ++matched_;
      out_.push_back(c);
      if (matched_ == key_.size()) {
        out_.resize(out_.size() - key_.size());
        matched_ = 0;
        if (out_.size() + with_.size() > max_) return false;
        out_.append(with_);
      } else if (out_.size() - matched_ > max_) {
        // Bytes that may still turn out to be a key are not counted yet.
        return false;
      }
    }
    return true;
  }

  std::optional<std::string> finish() {
    if (out_.size() > max_) return std::nullopt;
    return std::move(out_);
  }

 private:
  std::string_view key_;
  std::string_view with_;
  std::size_t max_;
  std::vector<std::size_t> fail_;  // fail_[i]: longest proper prefix of key[0..i] that ends it
  std::size_t matched_ = 0;
  std::string out_;
};

}  // namespace

std::optional<std::string> fill_template(std::string_view s, std::string_view key, std::string_view tmpl,
                                         std::size_t max_bytes) {
  // The size markers are replaced first and the key is searched in what that gives, so a
  // key is found exactly where a replace of the sizes and then of the key would find it.
  const std::string size = std::to_string(text::utf8_length(tmpl));
  KeyReplacer out(key, tmpl, max_bytes);
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(kTemplateSizeMarker, start);
    if (!out.feed(s.substr(start, at == std::string_view::npos ? at : at - start))) return std::nullopt;
    if (at == std::string_view::npos) return out.finish();
    if (!out.feed(size)) return std::nullopt;
    start = at + kTemplateSizeMarker.size();
  }
}

std::size_t filled_template_limit(std::string_view s, std::string_view tmpl, std::size_t reply_chars) {
  // A character takes at most four bytes of UTF-8; the sums saturate instead of wrapping.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t one_template = s.size() > kMax - tmpl.size() ? kMax : s.size() + tmpl.size();
  const std::size_t reply_bytes = reply_chars > kMax / 4 ? kMax : reply_chars * 4;
  return std::max(one_template, reply_bytes);
}

void append_command_line(std::string& reply, long long id, std::string_view s, bool blank_line) {
  reply.append("C:");
  reply.append(std::to_string(id));
  reply.push_back(':');
  reply.append(s);
  reply.append(blank_line ? "\r\n\r\n" : "\n");
}

}  // namespace tallydesk::core
