/*
 * Checks the line helpers. split_kind cuts a line at its first space into a kind word and optional
 * field text. parse_field_pieces splits field text at tabs into key and value pairs, capped at
 * kMaxFieldPieces. is_template_index accepts only one or two ASCII digits.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "personnel_lines.hpp"

using namespace tallydesk::core;

TEST(PersonnelLines, KindWordAndFieldText) {
  KindLine a = split_kind("USER PIN=1\tName=A B");
  EXPECT_EQ(a.kind, "USER");
  ASSERT_TRUE(a.fields);
  // Everything after the first space is kept as it is, later spaces included.
  EXPECT_EQ(*a.fields, "PIN=1\tName=A B");
  KindLine b = split_kind("OPLOG");
  EXPECT_EQ(b.kind, "OPLOG");
  EXPECT_FALSE(b.fields);
  KindLine c = split_kind(" x");
  EXPECT_EQ(c.kind, "");
  EXPECT_EQ(*c.fields, "x");
}

TEST(PersonnelLines, FieldPieces) {
  using Pieces = std::vector<std::pair<std::string, std::string_view>>;
  struct Case {
    const char* text;
    Pieces expected;
  };
  const Case cases[] = {
      {"Pin=1\tName=a=b\tjunk\t\tName=c", {{"PIN", "1"}, {"Name", "a=b"}, {"Name", "c"}}},
      {"PinPin=2\t=v\tTZ=", {{"PINPIN", "2"}, {"", "v"}, {"TZ", ""}}},
      {"", {}},
      {"pin=3", {{"pin", "3"}}},
  };
  for (const Case& c : cases) {
    // Pieces without an equals sign and empty pieces are dropped. A value runs from the first
    // equals sign, so further equals signs stay in it.
    auto got = parse_field_pieces(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(PersonnelLines, FieldPiecesAreBounded) {
  std::string text = "K=v";
  for (std::size_t i = 1; i < kMaxFieldPieces; ++i) text += "\tK=v";
  EXPECT_TRUE(parse_field_pieces(text));
  // One more tab adds an empty piece past the cap. That piece is refused even though an empty
  // piece is otherwise dropped, so the cap counts raw tab-separated pieces.
  EXPECT_FALSE(parse_field_pieces(text + "\t"));
}

TEST(PersonnelLines, TemplateIndexes) {
  for (const char* good : {"0", "7", "07", "99"}) EXPECT_TRUE(is_template_index(good)) << good;
  // Three digits, signs, spaces, a decimal point and non-ASCII bytes are all refused.
  for (const char* bad : {"", "100", "-1", "+1", " 1", "1 ", "a", "1.5", "\xd9\xa1"}) {
    EXPECT_FALSE(is_template_index(bad)) << bad;
  }
}
