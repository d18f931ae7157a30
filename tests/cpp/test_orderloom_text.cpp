// Pure text builders of the command builder module.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_text.hpp"

using namespace orderloom::core;

TEST(orderloomTzAdjust, HoursAndMinutesScales) {
  struct Case {
    long long tz;
    const char* zone;
  } cases[] = {{8, "+0800"},    {12, "+1200"},   {13, "+0013"},   {330, "+0530"}, {345, "+0545"},
               {480, "+0800"},  {0, "-0000"},    {-5, "-0500"},   {-12, "-1200"}, {-13, "-0013"},
               {-300, "-0500"}, {-330, "-0530"}, {-345, "-0545"}, {-480, "-0800"}, {6000, "+10000"}};
  // A value of at most 12 in size is read as hours and a larger one as minutes: 8 gives +0800, 13
  // gives +0013 and 330 gives +0530. Only a positive value gets a plus, so 0 gives -0000. Hours
  // are padded to two digits but never cut: 6000 minutes are 100 hours, which gives +10000.
  for (const Case& c : cases) EXPECT_EQ(tz_adjust(static_cast<std::int64_t>(c.tz)), c.zone) << c.tz;
}

TEST(orderloomTzAdjust, HugeFloatsWriteTheirWholeHours) {
  // The hours of a float beyond what a 64-bit integer holds are written in full, as the
  // interpreter's int() of the quotient gives them.
  EXPECT_EQ(tz_adjust(6e20), "+1000000000000000000000");
  EXPECT_EQ(tz_adjust(-6e20), "-1000000000000000000000");
  EXPECT_EQ(tz_adjust(5.6e20), "+933333333333333401620");
  // 1e300 divided by 60 has 299 integer digits. With the sign and two minute digits, the text is
  // 302 characters long.
  EXPECT_EQ(tz_adjust(1e300).size(), 302u);
}

TEST(orderloomTzAdjust, FractionsKeepTheIntegerPart) {
  // Only the integer part counts. 5.5 stays in the hour scale as 5 hours. 12.5 is past 12, so it
  // is read as 12 minutes, and 330.5 as 330 minutes.
  EXPECT_EQ(tz_adjust(5.5), "+0500");
  EXPECT_EQ(tz_adjust(330.5), "+0530");
  EXPECT_EQ(tz_adjust(12.5), "+0012");
  EXPECT_EQ(tz_adjust(-5.5), "-0500");
  EXPECT_EQ(tz_adjust(-330.5), "-0530");
  EXPECT_EQ(tz_adjust(0.0), "-0000");
}

TEST(orderloomWiegand, SixRecordsWithEqualSides) {
  const std::string& text = default_wiegand_formats();
  ASSERT_EQ(text.rfind("DATA UPDATE DefaultWGFormat ID=2\tCardBit=26\tSiteCode=0\tFormatName=wiegnt26\t"
                       "CardFormat=pccccccccccccccccccccccccp:eeeeeeeeeeeeeooooooooooooo\n",
                       0),
            0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\nID=7\tCardBit=37\tSiteCode=0\tFormatName=wiegnt37\tCardFormat="
                      "psssssssssssssssscccccccccccccccccccp:eeeeeeeeeeeeeeeeeeboooooooooooooooooo\n"),
            std::string::npos);

  // Every record: CardFormat sides as long as CardBit, ids ascending.
  std::string body = text.substr(std::string("DATA UPDATE DefaultWGFormat ").size());
  std::vector<int> ids;
  std::size_t start = 0;
  // The text has no final newline. The last record is therefore the one that find leaves without a
  // newline, and the loop breaks there instead of reading an empty line.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    std::string line = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only the first record carries the DATA UPDATE prefix. Once that is cut off, every line
    // starts with ID=, so the number begins three characters in.
    ids.push_back(std::stoi(line.substr(3)));
    int bits = std::stoi(line.substr(line.find("CardBit=") + 8));
    std::string format = line.substr(line.find("CardFormat=") + 11);
    std::size_t colon = format.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(format.find(':', colon + 1), std::string::npos);
    // The colon's index is the length of the left side, and what follows it is the right side.
    // Both must equal CardBit.
    EXPECT_EQ(static_cast<int>(colon), bits) << line;
    EXPECT_EQ(static_cast<int>(format.size() - colon - 1), bits) << line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_EQ(ids, (std::vector<int>{2, 4, 6, 7, 9, 10}));
  // The last record ends in its format characters, with no tab or newline after it.
  EXPECT_EQ(text.substr(text.size() - 2), "oo");
}

TEST(orderloomRecords, HolidayRecord) {
  EXPECT_EQ(holiday_record(20231230), "Holiday=20231230\tHolidayType=0\tLoop=2");
}

TEST(orderloomCallerValues, SingleField) {
  EXPECT_TRUE(is_single_field("AntiPassback=0"));
  EXPECT_TRUE(is_single_field(""));
  // A value counts as one field only if it holds no tab, CR or LF. The empty value qualifies.
  EXPECT_FALSE(is_single_field("1\r\nC:1:REBOOT"));
  EXPECT_FALSE(is_single_field("1\nX"));
  EXPECT_FALSE(is_single_field("12\tPasswd=9"));
  EXPECT_FALSE(is_single_field("x\r"));
}

TEST(orderloomCallerValues, UserDeletePin) {
  EXPECT_EQ(user_delete_pin("DATA DEL_USER PIN=123").value(), "123");
  EXPECT_EQ(user_delete_pin("DATA DELETE user Pin=77").value(), "77");
  // The pin is the text after the first equals sign, up to the next equals sign, tab or space.
  EXPECT_EQ(user_delete_pin("DATA DELETE user Pin=77=8").value(), "77");
  EXPECT_EQ(user_delete_pin("DATA DELETE user Pin=77\tCardNo=5").value(), "77");
  EXPECT_EQ(user_delete_pin("DATA DEL_USER PIN=5 X=1").value(), "5");
  // An empty pin is still a pin. Only a missing equals sign gives no value.
  EXPECT_EQ(user_delete_pin("DATA DEL_USER PIN=").value(), "");
  EXPECT_FALSE(user_delete_pin("DATA DEL_USER PIN").has_value());
  EXPECT_TRUE(is_user_delete("DATA DEL_USER PIN=1"));
  EXPECT_TRUE(is_user_delete("DATA DELETE user Pin=1"));
  // The command words are matched case-sensitively, so the lowercase form is not a user delete.
  EXPECT_FALSE(is_user_delete("data del_user pin=1"));
}
