// Command-result records, hand-out placeholders and console masking.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_placeholders.hpp"
#include "command_records.hpp"

using namespace tallydesk::core;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the record's fields as ordered key and value pairs, so a whole record compares with one
// EXPECT_EQ against a Fields list.
Fields fields_of(const ResultRecord& r) { return r.fields(); }

}  // namespace

// The empty field between "&&" and the bare "junk" are dropped, "a=b=c" splits only at its first
// '=', and the repeated ID keeps its first place in the order but takes the later value 2.
TEST(ParseAPost, CutsAtTheFirstEqualsAndSkipsEmptyAndBareFields) {
  RecordResult r = parse_a_post("ID=1&&junk&a=b=c&ID=2", "&");
  ASSERT_EQ(r.error, ParseError::kNone);
  EXPECT_EQ(fields_of(r.record), (Fields{{"ID", "2"}, {"a", "b=c"}}));
}

// Once a field named Content starts, the rest of the record is its value, separators and a later
// "CMD=INFO" included; when Content ends the record, its value still gains a trailing "&".
TEST(ParseAPost, ContentTakesTheRestOfTheRecordWithItsSeparators) {
  EXPECT_EQ(fields_of(parse_a_post("ID=5&Content=abc&def&&x=1", "&").record),
            (Fields{{"ID", "5"}, {"Content", "abc&def&&x=1"}}));
  EXPECT_EQ(fields_of(parse_a_post("ID=5&Content=abc", "&").record),
            (Fields{{"ID", "5"}, {"Content", "abc&"}}));
  EXPECT_EQ(fields_of(parse_a_post("Content=x&CMD=INFO", "&").record),
            (Fields{{"Content", "x&CMD=INFO"}}));
}

// "XCMD=INFORM" holds "CMD=INFO" inside it, so the record gets CMD=INFO in place of that field and
// the remaining fields become Content, here with no trailing separator.
TEST(ParseAPost, FieldContainingCmdInfoEndsTheRecord) {
  EXPECT_EQ(fields_of(parse_a_post("ID=3&XCMD=INFORM&Return=0&B=1", "&").record),
            (Fields{{"ID", "3"}, {"CMD", "INFO"}, {"Content", "Return=0&B=1"}}));
}

// A Content field without '=' and an empty separator each fail the parse instead of producing a
// record.
TEST(ParseAPost, Failures) {
  EXPECT_EQ(parse_a_post("ID=1&Content&x", "&").error, ParseError::kContentWithoutValue);
  EXPECT_EQ(parse_a_post("ID=1", "").error, ParseError::kEmptySeparator);
}

// Lines split at "\n" with blank lines skipped, and the '\r' of a CR LF ending stays in the last
// value, as "REBOOT\r" shows.
TEST(ParsePosts, LineRecordsSingleRecordAndInformationBodies) {
  PostsResult lines = parse_posts("ID=1&Return=0&CMD=REBOOT\r\n\nID=2&Return=-1&CMD=X\n");
  ASSERT_EQ(lines.records.size(), 2u);
  EXPECT_EQ(*lines.records[0].find("CMD"), "REBOOT\r");
  EXPECT_EQ(*lines.records[1].find("Return"), "-1");

  // Here three one-field lines give one record of three fields, not three records.
  PostsResult one = parse_posts("ID=7\nReturn=0\nCMD=REBOOT");
  ASSERT_EQ(one.records.size(), 1u);
  EXPECT_EQ(fields_of(one.records[0]), (Fields{{"ID", "7"}, {"Return", "0"}, {"CMD", "REBOOT"}}));

  // An empty body yields one empty record, not zero records.
  PostsResult empty = parse_posts("");
  ASSERT_EQ(empty.records.size(), 1u);
  EXPECT_TRUE(empty.records[0].empty());

  // After a CMD=INFO line, the rest of that line (X=1) is dropped, and every later line, even one
  // shaped like a record, is kept whole as Content.
  PostsResult info = parse_posts("ID=3&Return=0&CMD=INFO&X=1\n~DeviceName=X\nID=9&Return=0&CMD=Y");
  ASSERT_EQ(info.records.size(), 1u);
  EXPECT_EQ(fields_of(info.records[0]),
            (Fields{{"ID", "3"}, {"Return", "0"}, {"CMD", "INFO"},
                    {"Content", "~DeviceName=X\nID=9&Return=0&CMD=Y"}}));
}

// A single malformed line fails the whole body and leaves no records at all.
TEST(ParsePosts, OneBadLineFailsTheBody) {
  PostsResult r = parse_posts("ID=1&Return=0&CMD=A\nID=2&Content\n");
  EXPECT_EQ(r.error, ParseError::kContentWithoutValue);
  EXPECT_TRUE(r.records.empty());
}

// A value runs to a tab, '&', CR or LF, so "2,x" is masked as one value. An empty value stays
// empty, Card is shown, and keys match only as whole names, so XPasswd and MyTMP pass through.
TEST(MaskSecrets, HidesPasswordsKeysAndPayloadsOnly) {
  // (text, console copy)
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:1:DATA USER PIN=1\tPasswd=s3\tCard=9\n", "C:1:DATA USER PIN=1\tPasswd=***\tCard=9\n"},
      {"ComPwd=1&COMKey=2,x\nTMP=abc\r\nFace=\tContent=zz", "ComPwd=***&COMKey=***\nTMP=***\r\nFace=\tContent=***"},
      {"XPasswd=1 MyTMP=2", "XPasswd=1 MyTMP=2"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(mask_secrets(text), shown) << text;
  EXPECT_TRUE(is_secret_key("Passwd"));
  EXPECT_FALSE(is_secret_key("PIN"));
}

// The template form is tried before the clock form, so a text holding both is a template. Its key
// "nq_bio_data_0000000012_03" splits into the id "0000000012" and the number "03".
TEST(HandOut, FormsAreTriedInOrder) {
  HandOut t = classify_hand_out("DATA Tmp=nq_bio_data_0000000012_03 SET OPTIONS DateTime=");
  EXPECT_EQ(t.form, HandOutForm::kTemplate);
  EXPECT_EQ(t.key, "nq_bio_data_0000000012_03");
  EXPECT_EQ(t.id, "0000000012");
  EXPECT_EQ(t.number, "03");

  // A key with nothing before it is left as stored. A photo key runs to the next marker or the
  // end, so "1NQ_BIO_PHOTO_PIN=2" gives "1", and a marker without '=' is malformed.
  EXPECT_EQ(classify_hand_out("nq_bio_data_0000000012_03").form, HandOutForm::kAsStored);
  HandOut bio = classify_hand_out("DATA UPDATE BIOPHOTO NQ_BIO_PHOTO_PIN=ab/1001");
  EXPECT_EQ(bio.form, HandOutForm::kBioPhoto);
  EXPECT_EQ(bio.key, "ab/1001");
  HandOut two = classify_hand_out("X NQ_BIO_PHOTO_PIN=1NQ_BIO_PHOTO_PIN=2");
  EXPECT_EQ(two.key, "1");
  EXPECT_NE(classify_hand_out("X NQ_BIO_PHOTO_PIN").malformed, nullptr);
  EXPECT_EQ(classify_hand_out("DATA UPDATE USERPIC NQ_PERSONNEL_PHOTO_PIN=7").key, "7");
  EXPECT_EQ(classify_hand_out("SET OPTIONS DateTime=%s,MachineTZ=%s").form, HandOutForm::kClock);
  // The CHECK forms match only the exact text, so a trailing space or "POSLOG" falls back to the
  // stored form.
  EXPECT_EQ(classify_hand_out("CHECK ALL").form, HandOutForm::kCheckAll);
  EXPECT_EQ(classify_hand_out("CHECK OP").form, HandOutForm::kCheckOp);
  EXPECT_EQ(classify_hand_out("CHECK LOG").form, HandOutForm::kCheckLog);
  EXPECT_EQ(classify_hand_out("CHECK LOG ").form, HandOutForm::kAsStored);
  EXPECT_EQ(classify_hand_out("CHECK POSLOG").form, HandOutForm::kAsStored);
}

// A key must be an id and one number after it: a missing number or a second underscore-separated
// part is malformed.
TEST(HandOut, MalformedTemplateKey) {
  EXPECT_NE(classify_hand_out("X nq_bio_data_12").malformed, nullptr);
  EXPECT_NE(classify_hand_out("X nq_bio_data_0000000012_0_3").malformed, nullptr);
}

// The id "名" is three UTF-8 bytes but one character, and it is taken whole.
TEST(HandOut, TemplateKeyCountsCharactersNotBytes) {
  HandOut t = classify_hand_out("X nq_bio_data_名_1");
  EXPECT_EQ(t.key, "nq_bio_data_名_1");
  EXPECT_EQ(t.id, "名");
}

// "名字" is two characters and six bytes, so the size marker becomes 2. The final command line ends
// with "\r\n\r\n" and the earlier ones end with "\n".
TEST(HandOut, FillTemplateSizesInCharacters) {
  EXPECT_EQ(fill_template("Size=nq_bio_size K Tmp=K", "K", "名字", 100), "Size=2 名字 Tmp=名字");
  std::string line;
  append_command_line(line, 17, "CHECK", false);
  append_command_line(line, 18, "X", true);
  EXPECT_EQ(line, "C:17:CHECK\nC:18:X\r\n\r\n");
}

// The size markers are replaced first, then the key in what that gave, each leftmost
// first and without overlaps: the result of two find-and-replace runs, made in one pass.
TEST(HandOut, FillTemplateFindsTheKeyAsTwoReplacesWould) {
  // The bound is large enough that no case below can reach it, so only the replacement itself is
  // tested.
  const std::size_t any = 1000;
  const struct {
    const char* text;
    const char* key;
    const char* tmpl;
    const char* filled;
  } cases[] = {
      {"DATA UPDATE FINGERTMP PIN=1\tFID=0\tSize=nq_bio_size\tValid=1\tTMP=nq_bio_data_0000000042_00",
       "nq_bio_data_0000000042_00", "ABCD",
       "DATA UPDATE FINGERTMP PIN=1\tFID=0\tSize=4\tValid=1\tTMP=ABCD"},
      {"aaaa", "aa", "b", "bb"},                   // no overlapping matches
      {"aaa", "aa", "b", "ba"},
      {"abababc", "ababc", "X", "abX"},            // a partial match falls back
      {"nq_bio_size", "4", "abcd", "abcd"},        // a key made by a size is replaced
      {"x_nq_bio_size", "_n", "T", "x_1"},         // a key across a size marker is not
      {"K", "", "T", "K"},                         // an empty key replaces nothing
      {"", "K", "T", ""},
      {"Size=nq_bio_size", "K", "", "Size=0"},
  };
  for (const auto& c : cases) {
    auto filled = fill_template(c.text, c.key, c.tmpl, any);
    ASSERT_TRUE(filled) << c.text;
    EXPECT_EQ(*filled, c.filled) << c.text;
  }
}

TEST(HandOut, FillTemplateWithManyRepeatsOfTheKey) {
  const std::string key = "nq_bio_data_0000000042_03";
  const std::string tmpl = "TEMPLATE-TEXT";
  std::string text = "DATA UPDATE x Size=nq_bio_size";
  std::string expected = "DATA UPDATE x Size=13";
  // Repeating the key 30000 times checks that every copy is replaced, with the size counted once
  // as 13, the length of "TEMPLATE-TEXT". It also checks that a limit from filled_template_limit
  // does not refuse this valid long result.
  for (int i = 0; i < 30000; ++i) {
    text += "\tTMP=" + key;
    expected += "\tTMP=" + tmpl;
  }
  auto filled = fill_template(text, key, tmpl, filled_template_limit(text, tmpl, 40960));
  ASSERT_TRUE(filled);
  EXPECT_EQ(*filled, expected);
}

TEST(HandOut, FillTemplateStopsAtItsBound) {
  // One template fits; the same text with the key twice does not, and a text whose result
  // would take terabytes is refused early instead of being built.
  const std::string tmpl(1000, 'T');
  const std::string once = "A nq_bio_data_0000000001_01";
  const std::string twice = once + " nq_bio_data_0000000001_01";
  const std::string key = "nq_bio_data_0000000001_01";
  EXPECT_TRUE(fill_template(once, key, tmpl, filled_template_limit(once, tmpl, 100)));
  EXPECT_FALSE(fill_template(twice, key, tmpl, filled_template_limit(twice, tmpl, 100)));
  EXPECT_TRUE(fill_template(twice, key, tmpl, filled_template_limit(twice, tmpl, 1000)));
  // The bound covers the result's bytes and includes its full length: "aXYc" is 4 bytes, so a
  // bound of 3 refuses it and 4 accepts it.
  EXPECT_EQ(fill_template("abc", "b", "XY", 3), std::nullopt);
  EXPECT_EQ(fill_template("abc", "b", "XY", 4), "aXYc");
  EXPECT_EQ(fill_template("abcd", "bcd", "", 1), "a");  // bytes of a key-to-be are not counted
  // Each of the 2^20 bytes is a key, and each would become a 2^20-byte template.
  const std::string huge(1 << 20, 'a');
  const std::string big_template(1 << 20, 'T');
  EXPECT_FALSE(fill_template(huge, "a", big_template, filled_template_limit(huge, big_template, 40960)));
}

TEST(HandOut, FilledTemplateLimit) {
  // With no allowance the limit is text plus template bytes (3+2=5). It grows with the third
  // argument, and at the largest size_t it saturates instead of wrapping.
  EXPECT_EQ(filled_template_limit("abc", "de", 0), 5u);
  EXPECT_EQ(filled_template_limit("abc", "de", 10), 40u);
  EXPECT_EQ(filled_template_limit("abc", "de", std::numeric_limits<std::size_t>::max()),
            std::numeric_limits<std::size_t>::max());
}
