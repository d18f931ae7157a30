/*
 * Checks the upload-line parsers of tallydesk. It covers an integer reader with Python int()
 * rules, code-point slicing, fixed-position date-time reading with an optional reader for
 * non-ASCII pieces, and table choice from a name or flags. It also covers the punch span of an
 * attendance body, attendance, operation-log and word records, transfer-flag names and image-name
 * splitting. Many parsers return string_views into their input. The last test feeds 20000 random
 * lines and checks that nothing throws and that every returned view lies inside the text it was
 * given.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "shared/safe_path.hpp"
#include "upload_lines.hpp"

using namespace tallydesk::core;

TEST(UploadLines, PyIntReadsAsTheInterpreterDoes) {
  // Surrounding blanks, a sign, leading zeros and single underscores between digits are all
  // accepted, as int() accepts them.
  EXPECT_EQ(py_int(" 12 "), 12);
  EXPECT_EQ(py_int("-5"), -5);
  EXPECT_EQ(py_int("+0012"), 12);
  EXPECT_EQ(py_int("1_000"), 1000);
  EXPECT_EQ(py_int("\t7\r\n\v\f"), 7);
  // Only space, TAB, LF, VT, FF and CR are blanks to int(); the separators 0x1C-0x1F are not.
  for (const char* bad : {"", " ", "+", "1 2", "1__0", "_1", "1_", "ab", "1.5", "99999999999999999999",
                          "\x1c" "5", "5\x1f"}) {
    // Refused: empty or blank text, a bare sign, inner blanks, doubled, leading or trailing
    // underscores, letters, fractions, values past 64 bits, and the 0x1c/0x1f separators as
    // blanks.
    EXPECT_FALSE(py_int(bad)) << bad;
  }
}

TEST(UploadLines, PyIntReachesBothEndsOfTheRange) {
  // LLONG_MIN must be reachable even though its magnitude is one more than LLONG_MAX.
  EXPECT_EQ(py_int("-9223372036854775808"), LLONG_MIN);
  EXPECT_EQ(py_int(" -9_223_372_036_854_775_808\n"), LLONG_MIN);
  EXPECT_EQ(py_int("-9223372036854775807"), -LLONG_MAX);
  EXPECT_EQ(py_int("9223372036854775807"), LLONG_MAX);
  // Beyond them the value is no 64-bit number.
  for (const char* beyond : {"9223372036854775808", "-9223372036854775809", "18446744073709551616"}) {
    // One past each end, and 2^64, are refused instead of wrapped.
    EXPECT_FALSE(py_int(beyond)) << beyond;
  }
}

TEST(UploadLines, CodePointSlices) {
  // Slices count code points, not bytes. Each 年 is three bytes but one position, so positions 5..7
  // still select "05".
  EXPECT_EQ(cp_slice("2024-05-06", 5, 7), "05");
  EXPECT_EQ(cp_slice("年年年年-05", 5, 7), "05");
  // The end is clamped to the length, and a start past the end gives an empty slice.
  EXPECT_EQ(cp_slice("abc", 2, 10), "c");
  EXPECT_EQ(cp_slice("abc", 5, 7), "");
}

TEST(UploadLines, PositionalTime) {
  // The pieces are read by position, so the "/" and "T" separators and the trailing "+08:00" do
  // not prevent a result.
  PositionalTime t = read_positional_time("2024/02/03T10-00-00+08:00");
  ASSERT_TRUE(t.time);
  EXPECT_EQ(t.time->day, 3);
  EXPECT_EQ(t.time->hour, 10);
  EXPECT_FALSE(read_positional_time("2024-02-30 10:00:00").time);
  // Every piece reads, but February 30 fails the calendar check, so no piece is blamed and
  // bad_piece is -1.
  EXPECT_EQ(read_positional_time("2024-02-30 10:00:00").bad_piece, -1);
  // With only 16 characters there is no second piece, so piece 5 is reported.
  EXPECT_EQ(read_positional_time("2024-01-01 00:00").bad_piece, 5);
  // The first four characters "06-0" do not read as a year.
  EXPECT_EQ(read_positional_time("06-05-2024 00:00:00").bad_piece, 0);
  EXPECT_TRUE(read_positional_time("2024-01-01 00:00:0").time);  // 18 characters: second "0"
  EXPECT_TRUE(read_positional_time("2024-02-29 23:59:59").time);
  // 2023 is not a leap year.
  EXPECT_FALSE(read_positional_time("2023-02-29 00:00:00").time);
  // Hour 24 is out of range.
  EXPECT_FALSE(read_positional_time("2024-01-01 24:00:00").time);
}

TEST(UploadLines, PositionalTimeHandsPiecesBeyondAsciiToTheCaller) {
  // Digits and blanks beyond ASCII are the interpreter's to judge: such a piece goes to the
  // given reader, every other piece is read here.
  std::vector<std::string> asked;
  // The reader records each piece it is handed and answers 7 for every one.
  WideInt wide = [&](std::string_view piece) -> std::optional<long long> {
    asked.emplace_back(piece);
    return 7;
  };
  // Only the seconds piece holds non-ASCII bytes, so it alone goes to the reader, and the answer 7
  // becomes the second.
  PositionalTime t = read_positional_time("2024-01-01 00:00:\xe3\x80\x80" "5", wide);
  ASSERT_TRUE(t.time);
  EXPECT_EQ(t.time->second, 7);
  EXPECT_EQ(asked, std::vector<std::string>{"\xe3\x80\x80" "5"});
  // Without a reader such a piece does not read.
  EXPECT_EQ(read_positional_time("2024-01-01 00:00:\xe3\x80\x80" "5").bad_piece, 5);
  // parse_oplog_record passes the same reader on to its time field.
  OpLogRecord r = parse_oplog_record("4\t0\t2024-05-06 07:08:\xef\xbc\x99\t1\t2\t3\t4", wide);
  ASSERT_EQ(r.outcome, OpLogRecord::Outcome::kStore);
  EXPECT_EQ(r.action_time.second, 7);
}

TEST(UploadLines, CheckTable) {
  // A given table name decides the result whatever the flags are: "FACE" gives OPERLOG and an
  // empty name gives an empty result.
  EXPECT_EQ(check_table(std::string_view("FACE"), false, false, false, false), "OPERLOG");
  EXPECT_EQ(check_table(std::string_view(""), true, false, false, false), "");
  // Without a name the first flag wins over the others; the third alone gives ATTPHOTO, the fourth
  // alone OPERLOG, and none gives "UNKOWN".
  EXPECT_EQ(check_table(std::nullopt, true, true, true, true), "ATTLOG");
  EXPECT_EQ(check_table(std::nullopt, false, false, true, true), "ATTPHOTO");
  EXPECT_EQ(check_table(std::nullopt, false, false, false, true), "OPERLOG");
  EXPECT_EQ(check_table(std::nullopt, false, false, false, false), "UNKOWN");
}

// The oldest and newest punch of a body, as a table: (body, latest, oldest, newest).
TEST(UploadLines, PunchSpanOfABody) {
  // Punches after latest are discarded, but a punch at exactly 00:00:00 on the 7th is kept.
  const DateTime latest{2024, 5, 7, 0, 0, 0};
  struct Case {
    std::string body;
    std::optional<std::string> oldest, newest;  // "Y-M-D h:m:s" of the expected ends
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"\n\n", std::nullopt, std::nullopt},
      {"1\t2024-05-06 08:00:00\t0\t1\n", "2024-5-6 8:0:0", "2024-5-6 8:0:0"},
      // Any order of lines; CR LF ends; a position after the time.
      {"1\t2024-05-06 09:00:00\r\n2\t2024-05-06 07:30:05,1.5,2.5\t0\r\n3\t2024-05-06 08:00:00",
       "2024-5-6 7:30:5", "2024-5-6 9:0:0"},
      // No date-time, a false date, an invalid log and a time past `latest` are no punches.
      {"1\tnot a time\n1\t2024-02-30 08:00:00\n7\t2024-05-01 08:00:00\t0\t3\t7\t255\n"
       "1\t2024-05-07 00:00:01\n1\t2024-05-06 10:00:00\n",
       "2024-5-6 10:0:0", "2024-5-6 10:0:0"},
      {"1\t2024-05-07 00:00:00\n", "2024-5-7 0:0:0", "2024-5-7 0:0:0"},
  };
  // Renders without zero padding, so the expected ends read like "2024-5-6 8:0:0".
  auto text = [](const std::optional<DateTime>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return std::to_string(t->year) + "-" + std::to_string(t->month) + "-" + std::to_string(t->day) + " " +
           std::to_string(t->hour) + ":" + std::to_string(t->minute) + ":" + std::to_string(t->second);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // When no line yields a punch, both ends stay empty.
    PunchSpan span = punch_span(c.body, latest);
    EXPECT_EQ(text(span.oldest), c.oldest);
    EXPECT_EQ(text(span.newest), c.newest);
  }
}

TEST(UploadLines, AttendanceLine) {
  // With eleven fields the tenth is the CRC, and the time field splits at its commas into time,
  // longitude and latitude. This set of fields marks the log invalid.
  AttendanceLine a = parse_attendance_line("7\t2024-01-01 00:00:00,1.5,2.5\t0\t3\t7\t255\tx\tm\tt\tcrc\textra");
  EXPECT_TRUE(a.invalid_log);
  EXPECT_TRUE(a.has_crc);
  EXPECT_EQ(a.field[9], "crc");
  EXPECT_EQ(a.time_text, "2024-01-01 00:00:00");
  EXPECT_EQ(a.longitude, "1.5");
  EXPECT_EQ(a.latitude, "2.5");
  // Fields are not trimmed, so the CR stays; missing fields are empty. With only one value after
  // the time, no position is taken and longitude keeps "-2.00000".
  AttendanceLine b = parse_attendance_line("7\t2024-01-01 00:00:00,1.5\t0\r");
  EXPECT_FALSE(b.invalid_log);
  EXPECT_FALSE(b.has_crc);
  EXPECT_EQ(b.field[2], "0\r");
  EXPECT_EQ(b.field[8], "");
  EXPECT_EQ(b.longitude, "-2.00000");
  // "-2.005" counts as no position, while "-12.5" does.
  EXPECT_TRUE(no_position("-2.005"));
  EXPECT_FALSE(no_position("-12.5"));
  // "255" marks an absent field and "0" a present one.
  EXPECT_FALSE(field_present("255"));
  EXPECT_TRUE(field_present("0"));
}

TEST(UploadLines, OperationLogRecord) {
  // Code 3 with a good time is skipped, with a bad time it is an error, and a code-4 record with
  // only six fields is an error.
  EXPECT_EQ(parse_oplog_record("3\t0\t2024-05-06 07:08:09").outcome, OpLogRecord::Outcome::kSkipCode3);
  EXPECT_EQ(parse_oplog_record("3\t0\tbad").outcome, OpLogRecord::Outcome::kError);
  EXPECT_EQ(parse_oplog_record("4\t0\t2024-05-06 07:08:09\t1\t2\t3").outcome, OpLogRecord::Outcome::kError);
  // With eight fields the record is stored; field[6] is the seventh field and the second is parsed
  // from the time.
  OpLogRecord r = parse_oplog_record("03\tadm\t2024-05-06 07:08:09\to\tp1\tp2\tp3\tp4");
  ASSERT_EQ(r.outcome, OpLogRecord::Outcome::kStore);
  EXPECT_EQ(r.field[6], "p3");
  EXPECT_EQ(r.action_time.second, 9);
}

TEST(UploadLines, WordRecords) {
  // The word is the text before the first space. "junk" and "=v" are dropped, which leaves two
  // ErrMsg fields, and last_value returns the later one.
  WordRecord r = parse_word_record("ERRORLOG ErrMsg=a=b\tjunk\t=v\tErrMsg=c", true);
  ASSERT_TRUE(r.has_space);
  EXPECT_EQ(r.word, "ERRORLOG");
  EXPECT_EQ(r.fields.size(), 2u);
  EXPECT_EQ(last_value(r, "ErrMsg"), "c");
  EXPECT_FALSE(last_value(r, "CmdId"));
  EXPECT_EQ(parse_word_record("x =v", false).fields.size(), 1u);
  // has_space is false when the line holds no space at all.
  EXPECT_FALSE(parse_word_record("Code=5\tName=Night", false).has_space);
}

TEST(UploadLines, TransFlagKinds) {
  // The names are not one per digit: BioPhoto appears though only the first four digits are set,
  // and the fourth digit alone yields both EnrollFP and EnrollUser.
  EXPECT_EQ(trans_flag_kinds("11110000000"), "AttLog\tOpLog\tAttPhoto\tEnrollFP\tBioPhoto");
  EXPECT_EQ(trans_flag_kinds("0001"), "EnrollFP\tEnrollUser");
  EXPECT_EQ(trans_flag_kinds("0000"), "");
  EXPECT_EQ(trans_flag_kinds("1111111111111"), "AttLog\tOpLog\tAttPhoto\tEnrollFP\tEnrollUser\tFPImag\tChgUser"
                                               "\tChgFP\tFACE\tUserPic\tFVEIN\tBioPhoto");
  // Fewer than four digits give no result.
  EXPECT_FALSE(trans_flag_kinds("111"));
}

TEST(UploadLines, ImageNames) {
  // The key is the text after the last '_' and the extension starts at the last '.'.
  ImageName a = split_image_name("dir/1001_6.bmp");
  EXPECT_EQ(a.key, "6");
  EXPECT_EQ(a.extension, ".bmp");
  EXPECT_EQ(split_image_name("1001").extension, "");
  // A name that begins with dots has no extension, as ".bmp" and "..bmp" show, while "a..bmp"
  // does.
  EXPECT_EQ(split_image_name(".bmp").key, ".bmp");
  EXPECT_EQ(split_image_name("..bmp").extension, "");
  EXPECT_EQ(split_image_name("a..bmp").extension, ".bmp");
}

// True when `view` lies inside `input`; an empty view reads nothing and may point anywhere.
bool lies_inside(std::string_view view, std::string_view input) {
  // An empty view reads nothing, so where it points does not matter.
  if (view.empty()) return true;
  // std::less_equal gives a total order even for pointers into different objects, where the
  // built-in <= is unspecified.
  const std::less_equal<const char*> before_or_at;
  // Both the view's start and its one-past-end must fall within input's range.
  return before_or_at(input.data(), view.data()) &&
         before_or_at(view.data() + view.size(), input.data() + input.size());
}

// Random lines built from protocol tokens and stray bytes: no parser throws, and every view
// a parser returns points into the text it was given (the sanitizer build of the tests also
// catches any read outside it).
TEST(UploadLines, RandomLinesNeverBreakTheParsers) {
  // The tokens mix separators, the -2.00 and 255 markers, a valid leap-day time, record words,
  // path pieces and partial or invalid UTF-8, so random orders reach the parsers' edge cases.
  const char* const tokens[] = {"\t", ",", "=", " ", "\r", "-2.00", "255", "3", "2024-02-29 23:59:59",
                                "ERRORLOG", "OPLOG", "_", ".", "/", "..", "\xe5\xb9\xb4", "\xff", "\xc3"};
  unsigned seed = 12345;
  // A linear congruential generator with a fixed seed builds the same 20000 lines on every run, so
  // a failure reproduces.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    // Each line has up to 23 tokens.
    int n = next() % 24;
    for (int i = 0; i < n; ++i) line += tokens[next() % (sizeof tokens / sizeof *tokens)];
    // start and end each fall in 0..29 for cp_slice, and start may exceed end.
    const std::size_t start = next() % 30, end = next() % 30;
    SCOPED_TRACE(::testing::PrintToString(line));
    EXPECT_NO_THROW({
      AttendanceLine a = parse_attendance_line(line);
      for (std::string_view field : a.field) EXPECT_TRUE(lies_inside(field, line));
      EXPECT_TRUE(lies_inside(a.time_text, line));
      // Without a position the defaults stand.
      EXPECT_TRUE(lies_inside(a.longitude, line) || a.longitude == "-2.00000");
      EXPECT_TRUE(lies_inside(a.latitude, line) || a.latitude == "-2.00000");

      PositionalTime t = read_positional_time(a.time_text);
      EXPECT_TRUE(lies_inside(t.piece, a.time_text));

      OpLogRecord op = parse_oplog_record(line);
      for (std::string_view field : op.field) EXPECT_TRUE(lies_inside(field, line));

      WordRecord w = parse_word_record(line, true);
      EXPECT_TRUE(lies_inside(w.word, line));
      for (const auto& [key, value] : w.fields) {
        EXPECT_TRUE(lies_inside(key, line));
        EXPECT_TRUE(lies_inside(value, line));
      }
      if (std::optional<std::string_view> v = last_value(w, "=")) EXPECT_TRUE(lies_inside(*v, line));

      trans_flag_kinds(line);
      ImageName img = split_image_name(line);
      EXPECT_TRUE(lies_inside(img.key, line));
      EXPECT_TRUE(lies_inside(img.extension, line));
      shared::path::is_safe_name(img.key, shared::path::NameKind::Part);
      shared::path::is_safe_name(img.extension, shared::path::NameKind::Extension);
      EXPECT_TRUE(lies_inside(cp_slice(line, start, end), line));
      py_int(line);
    });
    if (::testing::Test::HasFailure()) break;  // one failing line is enough to read
  }
}
