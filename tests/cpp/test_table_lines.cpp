/*
 * Checks the table-line helpers of tallydesk: splitting bodies at CR LF or at LF, taking the text
 * after or before the first space, turning a photo line into key/value items whose key spelling
 * depends on the photo table, and masking secret values in a body before it is shown on the
 * console.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "table_lines.hpp"

using namespace tallydesk::core;

using Items = std::vector<std::pair<std::string_view, std::string_view>>;

TEST(TableLines, LineSplits) {
  // split_crlf breaks only at the two-byte CR LF, so a lone LF stays inside a piece and a trailing
  // CR LF leaves an empty last piece.
  EXPECT_EQ(split_crlf("a\r\nb\nc\r\n"), (std::vector<std::string_view>{"a", "b\nc", ""}));
  EXPECT_EQ(split_crlf(""), (std::vector<std::string_view>{""}));
  // In CR CR LF only the second CR belongs to the break, so the first CR stays in the piece.
  EXPECT_EQ(split_crlf("a\r\r\n"), (std::vector<std::string_view>{"a\r", ""}));
  // split_lf keeps the CR of a CR LF.
  EXPECT_EQ(split_lf("a\r\n\nb"), (std::vector<std::string_view>{"a\r", "", "b"}));
}

TEST(TableLines, TableWord) {
  // Only a space counts as the first blank; the tab after "pin=1" stays in the result.
  EXPECT_EQ(after_first_blank("user pin=1\tname=A B"), "pin=1\tname=A B");
  // A trailing space gives an empty string, while a line without any space gives no result at all.
  EXPECT_EQ(after_first_blank("user "), "");
  EXPECT_FALSE(after_first_blank("user\tpin=1"));
  // The cut is at the first space, so the tab stays and the clock part of the time is dropped.
  EXPECT_EQ(before_first_blank("PIN=1\ttime=2024-01-31 08:05:09"), "PIN=1\ttime=2024-01-31");
  EXPECT_EQ(before_first_blank("PIN=1"), "PIN=1");
}

TEST(TableLines, PhotoItems) {
  // For kUserPic the known keys come back respelled as PIN, Content, Size and FileName; kBioPhoto
  // gives PIN but lowercase filename; kAttPhoto keeps keys as written, duplicates included.
  EXPECT_EQ(photo_items("pin=1\tcontent=AB==\tsize=4\tfilename=1.jpg", PhotoTable::kUserPic),
            (Items{{"PIN", "1"}, {"Content", "AB=="}, {"Size", "4"}, {"FileName", "1.jpg"}}));
  EXPECT_EQ(photo_items("pin=1\tfilename=1.jpg", PhotoTable::kBioPhoto),
            (Items{{"PIN", "1"}, {"filename", "1.jpg"}}));
  EXPECT_EQ(photo_items("pin=1\tcontent=x\tPIN=2", PhotoTable::kAttPhoto),
            (Items{{"pin", "1"}, {"content", "x"}, {"PIN", "2"}}));
  // Items without '=' or with an empty key are dropped, as is the empty item after the last tab.
  // The split is at the first '=', so "a==b" gives value "=b". Surrounding spaces are kept, and "
  // Pin" is not respelled.
  EXPECT_EQ(photo_items("=abc\tabc\ta==b\ta=\t Pin=1 \t", PhotoTable::kUserPic),
            (Items{{"a", "=b"}, {"a", ""}, {" Pin", "1 "}}));
  EXPECT_TRUE(photo_items("", PhotoTable::kUserPic).empty());
}

// Each case pairs a body with its console copy: the values of password, cardno, template, face,
// Passwd and Card become ***, an empty value stays empty, and all other fields, record words and
// line ends pass through.
TEST(TableLines, MaskedBodies) {
  // (body, console copy)
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"user pin=1\tname=Ana\tpassword=4321\tcardno=998877\tgroup=1\nuser pin=2\tpassword=\tcardno=1\r\n",
       "user pin=1\tname=Ana\tpassword=***\tcardno=***\tgroup=1\nuser pin=2\tpassword=\tcardno=***\r\n"},
      {"time=2024-01-31 08:05:09\tpin=7\tcardno=123\tevent=0", "time=2024-01-31 08:05:09\tpin=7\tcardno=***\tevent=0"},
      {"templatev10 pin=1\tfingerid=6\ttemplate=TVNT\nfacev7 pin=1\tface=QUJD",
       "templatev10 pin=1\tfingerid=6\ttemplate=***\nfacev7 pin=1\tface=***"},
      {"USER PIN=1\tPasswd=9\tCard=[0A0B0C0D00]", "USER PIN=1\tPasswd=***\tCard=***"},
      // Only whole keys: a key that merely ends in a secret key's letters stays.
      {"mycardno=5\tnewpassword=6", "mycardno=5\tnewpassword=6"},
  };
  for (const auto& [body, shown] : cases) EXPECT_EQ(mask_table_text(body), shown) << body;
}
