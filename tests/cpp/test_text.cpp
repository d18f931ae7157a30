/*
 * Checks shared::text: splitting on one separator and at line ends, key=value field parsing,
 * trimming, UTF-8 validation and code-point length.
 */
#include <gtest/gtest.h>

#include "shared/text.hpp"

using namespace shared::text;

TEST(Text, SplitKeepsEmptyPieces) {
  // Leading, doubled and trailing tabs each yield an empty piece, so 3 tabs give 4 pieces.
  auto parts = split("a\t\tb\t", '\t');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(parts[2], "b");
  EXPECT_EQ(parts[3], "");
}

TEST(Text, SplitLinesDropsOneCarriageReturn) {
  // Only a CR directly before LF is removed; the line "\r" is what remains of "\r\r\n".
  auto lines = split_lines("one\r\ntwo\n\r\r\nlast");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2], "\r");
  EXPECT_EQ(lines[3], "last");
}

TEST(Text, FieldsSplitAtFirstEqualsAndSkipItemsWithout) {
  // Of five items "junk" has no '=' and is skipped, leaving four. "=v" keeps its empty key, and
  // the second PIN stays as a separate field.
  auto fields = parse_fields("PIN=1\tName=a=b\tjunk\t=v\tPIN=2");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[1].key, "Name");
  EXPECT_EQ(fields[1].value, "a=b");
  EXPECT_EQ(fields[2].key, "");
  EXPECT_EQ(fields[3].value, "2");
}

TEST(Text, TrimAndUtf8) {
  // Spaces, tabs, CR, LF and the 0x1f control byte are stripped at both ends, but the inner space
  // stays.
  EXPECT_EQ(trim(" \t\x1f x y \r\n"), "x y");
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe4\xb8"));          // truncated
  // Code points are counted, so the two bytes of é count once: 5 bytes give 4.
  EXPECT_EQ(utf8_length("caf\xc3\xa9"), 4u);
}
