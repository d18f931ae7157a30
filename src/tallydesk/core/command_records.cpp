// Command-result records and console masking.
#include "command_records.hpp"

#include <array>

#include "shared/text.hpp"

namespace tallydesk::core {

namespace text = shared::text;

// try_emplace records the position the field will take (the current size) only for a new key. An
// existing key keeps its first position and just gets the new value, so set A=1, B=2, A=3 leaves
// A=3, B=2.
void ResultRecord::set(std::string_view key, std::string value) {
  auto [at, added] = index_.try_emplace(std::string(key), fields_.size());
  if (!added) {
    fields_[at->second].second = std::move(value);
    return;
  }
  // The stored key is copied from the map entry just made, and the index recorded above equals the
  // slot this push fills.
  fields_.emplace_back(at->first, std::move(value));
}

const std::string* ResultRecord::find(std::string_view key) const {
  auto at = index_.find(std::string(key));
  // The pointer refers into fields_, so a later set that adds a key may reallocate the vector and
  // leave the pointer dangling.
  return at == index_.end() ? nullptr : &fields_[at->second].second;
}

namespace {

// The pieces from index `from` on, joined by `sep` (empty pieces kept).
std::string join_from(const std::vector<std::string_view>& pieces, std::size_t from,
                      std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out.append(sep);
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace

RecordResult parse_a_post(std::string_view data, std::string_view sep) {
  RecordResult result;
  // An empty separator is refused before any split is tried.
  if (sep.empty()) {
    result.error = ParseError::kEmptySeparator;
    return result;
  }
  const std::vector<std::string_view> fields = text::split(data, sep);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    // Empty fields, from doubled or trailing separators, add nothing.
    if (field.empty()) continue;
    const text::Split kv = text::split_once(field, '=');
    // kv.key is compared exactly, so only the key "Content" takes the rest of the record; a bare
    // "Content" with no "=" fails the whole record.
    if (kv.key == "Content") {
      if (!kv.found) {
        result.error = ParseError::kContentWithoutValue;
        return result;
      }
      // The rest of the record, byte for byte, with the separator after this value.
      std::string value(kv.value);
      value.append(sep);
      value.append(join_from(fields, i + 1, sep));
      result.record.set("Content", std::move(value));
      return result;
    }
    // This is a substring test on the whole field, made after the Content test. The matching field
    // itself is not kept; only the fields after it form Content.
    if (field.find("CMD=INFO") != std::string_view::npos) {
      result.record.set("CMD", "INFO");
      result.record.set("Content", join_from(fields, i + 1, sep));
      return result;
    }
    // Fields without "=" are dropped, and a repeated key overwrites its earlier value through set.
    if (kv.found) result.record.set(kv.key, std::string(kv.value));
  }
  return result;
}

PostsResult parse_posts(std::string_view data) {
  PostsResult result;
  const std::vector<std::string_view> lines = text::split(data, '\n');
  const std::vector<std::string_view> first = text::split(lines.front(), '&');
  // A first line with no "&" makes the whole body one record with LF as separator;
  // "ID=1\nReturn=0" gives one record of two fields.
  if (first.size() == 1) {
    RecordResult one = parse_a_post(data, "\n");
    result.error = one.error;
    if (one.error == ParseError::kNone) result.records.push_back(std::move(one.record));
    return result;
  }
  // Only a piece exactly equal to CMD=INFO counts. parse_a_post stops at that piece, and its
  // Content from the rest of the first line is then replaced by the later lines.
  for (std::string_view piece : first) {
    if (piece != "CMD=INFO") continue;
    RecordResult head = parse_a_post(lines.front(), "&");
    if (head.error != ParseError::kNone) {
      result.error = head.error;
      return result;
    }
    head.record.set("CMD", "INFO");
    head.record.set("Content", join_from(lines, 1, "\n"));
    result.records.push_back(std::move(head.record));
    return result;
  }
  // Otherwise each non-empty line is its own "&" record. One bad line clears every record already
  // read, so the result is all or nothing.
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    RecordResult one = parse_a_post(line, "&");
    if (one.error != ParseError::kNone) {
      result.error = one.error;
      result.records.clear();
      return result;
    }
    result.records.push_back(std::move(one.record));
  }
  return result;
}

namespace {

// Keys whose values never reach the console: passwords (both dialects' user records),
// communication keys, template and photo payloads.
constexpr std::array<std::string_view, 9> kSecretKeys = {
    "Passwd=", "Password=", "ComPwd=", "COMKey=", "TMP=", "Tmp=", "Template=", "Face=", "Content="};

// Keys match only at the text start or after a blank, tab, "&", CR, LF or comma, so "ComPwd=" is
// never also taken as "Pwd=".
bool starts_field(std::string_view s, std::size_t pos) {
  if (pos == 0) return true;
  const char c = s[pos - 1];
  return c == ' ' || c == '\t' || c == '&' || c == '\n' || c == '\r' || c == ',';
}

// A value runs to the next tab, "&", CR or LF, so blanks and commas inside it are masked too.
bool ends_value(char c) { return c == '\t' || c == '&' || c == '\n' || c == '\r'; }

}  // namespace

// Each entry is compared without its final "=", case-sensitively: "Passwd" is secret, "passwd" is
// not.
bool is_secret_key(std::string_view key) {
  for (std::string_view secret : kSecretKeys) {
    if (secret.substr(0, secret.size() - 1) == key) return true;
  }
  return false;
}

// Works in one pass, trying the keys in list order at each field start; the first match wins. The
// key is kept, and "***" is written only for a non-empty value. "PIN=1\tPasswd=abc" becomes
// "PIN=1\tPasswd=***", while "Passwd=&" stays as it is.
std::string mask_fields(std::string_view s, const std::string_view* keys, std::size_t key_count) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool masked = false;
    if (starts_field(s, i)) {
      for (std::size_t k = 0; k < key_count; ++k) {
        std::string_view key = keys[k];
        if (s.substr(i, key.size()) != key) continue;
        out.append(key);
        std::size_t end = i + key.size();
        while (end < s.size() && !ends_value(s[end])) ++end;
        if (end > i + key.size()) out.append("***");
        i = end;
        masked = true;
        break;
      }
    }
    if (!masked) out.push_back(s[i++]);
  }
  return out;
}

std::string mask_secrets(std::string_view s) { return mask_fields(s, kSecretKeys.data(), kSecretKeys.size()); }

}  // namespace tallydesk::core
