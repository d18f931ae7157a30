// Pure parsers of the upload endpoint: table names, attendance lines, positional time
// texts, operation-log records, key=value records, transfer flags and fingerprint image
// names. No Python here: every function takes string_view and returns plain values whose
// views point into the caller's buffer.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallydesk::core {

// ---------------------------------------------------------------------------------------
// Numbers and text positions
// ---------------------------------------------------------------------------------------

// The interpreter's int() of an ASCII text: blanks (space, TAB, LF, VT, FF, CR) around, an
// optional sign, decimal digits with single underscores between them. Nothing when the text
// does not read so (or does not fit in 64 bits), and for any text beyond ASCII.
std::optional<long long> py_int(std::string_view text);

// Reads a number from a piece with characters beyond ASCII, whose digits and blanks only the
// interpreter knows in full; the module passes one that asks the interpreter's int().
using WideInt = std::function<std::optional<long long>(std::string_view)>;

// Python's text[start:end] on UTF-8 text, counting code points (end clipped to the length).
std::string_view cp_slice(std::string_view text, std::size_t start, std::size_t end);

// True when year/month/day/hour/minute/second make a date-time the interpreter accepts.
bool valid_datetime(long long year, long long month, long long day, long long hour,
                    long long minute, long long second);

// A local date-time of whole seconds.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
bool operator<(const DateTime& a, const DateTime& b);

// Reads a time text by character positions: year [0,4), month [5,7), day [8,10),
// hour [11,13), minute [14,16), second [17,19); the characters between them and after
// position 19 are not looked at. A piece beyond ASCII goes to `wide` (without one it does
// not read).
struct PositionalTime {
  std::optional<DateTime> time;   // set when all six pieces read and form a real date-time
  int bad_piece = -1;             // index of the first piece that is not a number, else -1
  std::string_view piece;         // that piece's text
  std::array<long long, 6> values{};  // the numbers read (when bad_piece == -1)
};
PositionalTime read_positional_time(std::string_view text, const WideInt& wide = {});

// ---------------------------------------------------------------------------------------
// Table names of the upload view
// ---------------------------------------------------------------------------------------

// The upload table named by a query: the `table` value (the operation-data kinds USERINFO,
// FINGERTMP, FACE and BIODATA count as OPERLOG), else the first stamp key present, else
// "UNKOWN" (spelled so; terminals and hosts know the word).
std::string check_table(const std::optional<std::string_view>& table, bool has_stamp,
                        bool has_op_stamp, bool has_photo_stamp, bool has_fp_image);

// ---------------------------------------------------------------------------------------
// Attendance lines
// ---------------------------------------------------------------------------------------

// One attendance line: TAB-separated fields by position (PIN, time[,lon,lat], state,
// verify type, work code, reserved, reserved, mask flag, temperature, check code).
struct AttendanceLine {
  static constexpr std::size_t kFields = 10;
  std::array<std::string_view, kFields> field{};  // missing fields are empty
  bool has_crc = false;                           // the line has a tenth field
  bool invalid_log = false;                       // field 5 "255", field 3 "3", PIN == work code
  std::string_view time_text;                     // field 1 before its first comma
  std::string_view longitude = "-2.00000";
  std::string_view latitude = "-2.00000";
};
AttendanceLine parse_attendance_line(std::string_view line);

// The oldest and the newest punch of an attendance body (lines cut at LF): the time of each
// line the parser reads as a punch (not an invalid log, a real date-time of ASCII digits),
// those later than `latest` left out. Nothing when no line has one.
struct PunchSpan {
  std::optional<DateTime> oldest, newest;
};
PunchSpan punch_span(std::string_view body, const DateTime& latest);

// True when a longitude text means "no position" (it contains "-2.00").
bool no_position(std::string_view longitude);

// A mask or temperature field counts when it is neither empty nor "255".
bool field_present(std::string_view value);

// ---------------------------------------------------------------------------------------
// Operation-log records (the text after "OPLOG ")
// ---------------------------------------------------------------------------------------

struct OpLogRecord {
  enum class Outcome { kStore, kSkipCode3, kError };
  Outcome outcome = Outcome::kError;
  std::string error;                      // why a record could not be read
  std::array<std::string_view, 7> field{};
  DateTime action_time;
};
OpLogRecord parse_oplog_record(std::string_view fields, const WideInt& wide = {});

// ---------------------------------------------------------------------------------------
// key=value records with a leading table word (work codes, error logs)
// ---------------------------------------------------------------------------------------

struct WordRecord {
  bool has_space = false;     // false: no table word, nothing else is set
  std::string_view word;      // the text before the first space
  // key=value fields in order, split at the first "="; fields without "=" are skipped.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};
// `skip_empty_keys`: also skip fields whose "=" is their first character.
WordRecord parse_word_record(std::string_view line, bool skip_empty_keys);

// The value of the last field with this key, if any.
std::optional<std::string_view> last_value(const WordRecord& record, std::string_view key);

// ---------------------------------------------------------------------------------------
// Option handshake
// ---------------------------------------------------------------------------------------

// The upload kinds a TransType flag text switches on, joined by TAB. The flag text is
// extended by one character copied from its "EnrollFP" position (position 3); only
// positions below 12 name kinds. Nothing when the text is shorter than four characters.
std::optional<std::string> trans_flag_kinds(std::string_view flags);

// ---------------------------------------------------------------------------------------
// Fingerprint image names
// ---------------------------------------------------------------------------------------

// The image key and extension of an FPImage value: the last "/" component, split into stem
// and extension (as os.path.splitext does), the key being the stem after its last "_".
struct ImageName {
  std::string_view key;
  std::string_view extension;
};
ImageName split_image_name(std::string_view value);

}  // namespace tallydesk::core
