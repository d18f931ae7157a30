// Operation-log records, key=value records with a table word, flag texts and image names.
#include "fuzz_input.hpp"
#include "upload_lines.hpp"

using namespace tallydesk::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  bool skip_empty = in.byte() & 1;
  std::string_view text = in.rest;
  parse_oplog_record(text);
  WordRecord record = parse_word_record(text, skip_empty);
  last_value(record, "PIN");
  last_value(record, "");
  trans_flag_kinds(text);
  split_image_name(text);
  check_table(text, skip_empty, text.size() & 1, text.size() & 2, text.size() & 4);
  return 0;
}
