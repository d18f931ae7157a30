// Text building of the person-data commands.
#include <gtest/gtest.h>

#include "person_text.hpp"

using namespace orderloom::core;

// Tabs, CRs and LFs are deleted outright, not turned into spaces, so the text around them joins.
TEST(personText, RecordBreaksAreRemoved) {
  EXPECT_EQ(strip_record_breaks("Ann\tPri=14"), "AnnPri=14");
  EXPECT_EQ(strip_record_breaks("a\r\nb\nc\r"), "abc");
  EXPECT_EQ(strip_record_breaks("plain text"), "plain text");
  EXPECT_EQ(strip_record_breaks(""), "");
}

TEST(personText, PlaceholderIsTwentyFiveCharactersWithinItsBounds) {
  // The 25 characters are a 12-character prefix, the id zero-padded to ten digits, an underscore
  // and the index padded to two digits.
  EXPECT_EQ(bio_placeholder(42, 3), "nq_bio_data_0000000042_03");
  EXPECT_EQ(bio_placeholder(9999999999LL, 99), "nq_bio_data_9999999999_99");
  EXPECT_EQ(bio_placeholder(0, 0)->size(), 25u);
  EXPECT_FALSE(bio_placeholder(10000000000LL, 1));
  EXPECT_FALSE(bio_placeholder(1, 100));
  // Ids outside 0 to 9999999999 and indexes outside 0 to 99 give no value rather than a longer or
  // signed text.
  EXPECT_FALSE(bio_placeholder(-1, 1));
  EXPECT_FALSE(bio_placeholder(1, -1));
}

// The date must be a real calendar day, so 29 February passes in 2024 but not in 2023. The hour
// must be below 24 and the minute below 60, with two digits each. Exactly one separator must sit
// between date and time. Text after the minutes is ignored.
TEST(personText, PeriodBounds) {
  struct Case {
    const char* stamp;
    bool end;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"2024-05-01 08:30:15", false, "2024-05-01 08:30:00"},
      {"2024-05-31 18:45:00", true, "2024-05-31 18:45:59"},
      {"2024-05-31T18:45", true, "2024-05-31 18:45:59"},
      {"2024-02-29 00:00", false, "2024-02-29 00:00:00"},
      {"2023-02-29 00:00", false, nullptr},
      {"2024-13-01 00:00", false, nullptr},
      {"2024-05-01 24:00", false, nullptr},
      {"2024-05-01 08:60", false, nullptr},
      {"2024-05-01", false, nullptr},
      {"2024-05-01 08:3", false, nullptr},
      {"2024-05-01\t08:30", false, nullptr},
      {"2024-05-01\r08:30", false, nullptr},
      {"2024-05-01\n08:30", false, nullptr},
      // Any other one character separates, a non-ASCII one by its whole UTF-8 sequence.
      {"2024-05-01_08:30:15", false, "2024-05-01 08:30:00"},
      {"2024-05-01x08:30", true, "2024-05-01 08:30:59"},
      {"2024-05-01\x7f" "08:30", false, "2024-05-01 08:30:00"},
      {"2024-05-01\xc3\xa9" "08:30", false, "2024-05-01 08:30:00"},          // U+00E9
      {"2024-05-01\xe5\x90\x8d" "08:30:00", true, "2024-05-01 08:30:59"},  // U+540D
      {"2024-05-01\xf0\x9f\x98\x80" "08:30", false, "2024-05-01 08:30:00"},  // U+1F600
      {"2024-05-01\xed\xa0\x80" "08:30", false, "2024-05-01 08:30:00"},  // lone surrogate
      {"2024-05-01\xc3\xa9" "08:3", false, nullptr},
      {"2024-05-01\xc3" "08:30", false, nullptr},       // lead byte without its continuation
      {"2024-05-01\xa9" "08:30", false, nullptr},       // continuation byte alone
      {"2024-05-01\xf8\x80\x80\x80\x80" "08:30", false, nullptr},
      {"2024-05-01\xc3\xa9", false, nullptr},
      {"2024-05-01  08:30", false, nullptr},          // two separators
      {"2024-05-01 08:30\tX=1", false, "2024-05-01 08:30:00"},
      {"2024/05/01 08:30", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    // The flag only chooses the seconds written: 00 for a start bound and 59 for an end bound,
    // whatever seconds the input had.
    auto got = period_bound(c.stamp, c.end);
    if (c.expected) {
      ASSERT_TRUE(got) << c.stamp;
      EXPECT_EQ(*got, c.expected);
    } else {
      EXPECT_FALSE(got) << c.stamp;
    }
  }
}
