// Command-result records that terminals post after running their commands, and the
// console masking of protocol texts. Pure C++: text in, values out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallydesk::core {

// One record: key/value pairs in the order keys were first seen; a repeated key replaces
// the earlier value in place (the behaviour of a Python dict). An index by key beside the
// ordered fields keeps a record of many distinct keys linear in its length.
class ResultRecord {
 public:
  void set(std::string_view key, std::string value);
  const std::string* find(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  std::unordered_map<std::string, std::size_t> index_;  // key -> position in fields_
};

// Why a record could not be read.
enum class ParseError {
  kNone,
  kContentWithoutValue,  // a field that is exactly "Content", with no "="
  kEmptySeparator,       // a separator of no characters
};

struct RecordResult {
  ResultRecord record;
  ParseError error = ParseError::kNone;
};

// One record text cut at `sep` into key=value fields. A field "Content=..." takes the rest
// of the record (separators kept) as its value; a field containing "CMD=INFO" sets CMD to
// "INFO" and takes the rest of the record as Content.
RecordResult parse_a_post(std::string_view data, std::string_view sep);

struct PostsResult {
  std::vector<ResultRecord> records;
  ParseError error = ParseError::kNone;
};

// A whole posted body: one record per non-empty line with fields joined by "&"; a body
// whose first line holds no "&" is one record over lines; a first line with a field equal
// to "CMD=INFO" makes the body one information record whose Content is the later lines.
PostsResult parse_posts(std::string_view data);

// Texts printed on the console with the values of passwords, communication keys and
// template or photo payloads replaced by "***".
std::string mask_secrets(std::string_view text);

// The same masking for another list of keys, each given with its "=".
std::string mask_fields(std::string_view text, const std::string_view* keys, std::size_t key_count);

// True for the keys whose values mask_secrets hides (without their "=").
bool is_secret_key(std::string_view key);

}  // namespace tallydesk::core
