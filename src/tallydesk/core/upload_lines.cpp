// Pure parsers of the upload endpoint (see upload_lines.hpp).
#include "upload_lines.hpp"


#include <climits>
#include <cstdlib>
#include <tuple>

#include "shared/text.hpp"

namespace tallydesk::core {

namespace text = shared::text;

namespace {
// The blanks int() strips from an ASCII text.
bool is_int_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// Strips blanks (space, TAB to CR) at both ends, takes an optional sign, then reads digits with
// single underscores allowed only between digits. "1_000" gives 1000 and "007" gives 7, while
// "_1", "1__0" and "1_" fail.
std::optional<long long> py_int(std::string_view s) {
  while (!s.empty() && is_int_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_int_blank(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long value = 0;
  bool last_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!last_digit) return std::nullopt;
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Refusing here keeps value * 10 + 9 from wrapping; any value this large already exceeds the
    // limit checked below.
    if (value > (ULLONG_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    last_digit = true;
  }
  if (!last_digit) return std::nullopt;  // empty or a trailing underscore
  // The negative range reaches one further than the positive one.
  const unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX) + (negative ? 1 : 0);
  if (value > limit) return std::nullopt;
  if (negative) return value == limit ? LLONG_MIN : -static_cast<long long>(value);
  return static_cast<long long>(value);
}

// Bytes of the form 10xxxxxx are not counted, so with a two-byte first character cp_slice(s, 1, 3)
// starts at byte 2. A start past the end yields an empty view, and each offset call rescans from
// the beginning.
std::string_view cp_slice(std::string_view s, std::size_t start, std::size_t end) {
  // Byte offset of code point n (or the end of the text).
  auto offset = [&](std::size_t n) {
    std::size_t cp = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
      if (cp == n) return i;
      ++cp;
    }
    return s.size();
  };
  if (end <= start) return {};
  std::size_t a = offset(start);
  std::size_t b = offset(end);
  return s.substr(a, b - a);
}

bool valid_datetime(long long y, long long mo, long long d, long long h, long long mi,
                    long long sec) {
  // The range checks come first so that mo - 1 is a valid index into kDays. A century year gets
  // day 29 of month 2 only when it is divisible by 400.
  if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[mo - 1];
  if (mo == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) days = 29;
  if (d > days) return false;
  return h >= 0 && h < 24 && mi >= 0 && mi < 60 && sec >= 0 && sec < 60;
}

bool operator<(const DateTime& a, const DateTime& b) {
  return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second) <
         std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second);
}

namespace {
bool beyond_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}
}  // namespace

// The six pieces sit at fixed code-point positions, and the characters between them are never
// checked. The first unreadable piece stops the scan with its index and text; a 7-code-point text
// stops at piece 2, whose slice is empty. When all six pieces read but make no valid date and
// time, only `time` stays unset.
PositionalTime read_positional_time(std::string_view t, const WideInt& wide) {
  static constexpr std::pair<std::size_t, std::size_t> kPieces[6] = {
      {0, 4}, {5, 7}, {8, 10}, {11, 13}, {14, 16}, {17, 19}};
  PositionalTime out;
  for (int i = 0; i < 6; ++i) {
    std::string_view piece = cp_slice(t, kPieces[i].first, kPieces[i].second);
    // The wide converter is used only when one is given and the piece has a byte of 0x80 or above.
    std::optional<long long> v = wide && beyond_ascii(piece) ? wide(piece) : py_int(piece);
    if (!v) {
      out.bad_piece = i;
      out.piece = piece;
      return out;
    }
    out.values[i] = *v;
  }
  const auto& v = out.values;
  if (valid_datetime(v[0], v[1], v[2], v[3], v[4], v[5])) {
    // The casts lose nothing, because valid_datetime has bounded every value.
    out.time = DateTime{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                        static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5])};
  }
  return out;
}

std::string check_table(const std::optional<std::string_view>& table, bool has_stamp,
                        bool has_op_stamp, bool has_photo_stamp, bool has_fp_image) {
  // The four personnel tables count as OPERLOG, and any other given name, even an empty one, is
  // returned unchanged. Without a table, the first flag set in the order below decides.
  if (table) {
    const std::string_view t = *table;
    if (t == "USERINFO" || t == "FINGERTMP" || t == "FACE" || t == "BIODATA") return "OPERLOG";
    return std::string(t);
  }
  if (has_stamp) return "ATTLOG";
  if (has_op_stamp) return "OPERLOG";
  if (has_photo_stamp) return "ATTPHOTO";
  if (has_fp_image) return "OPERLOG";
  return "UNKOWN";
}

AttendanceLine parse_attendance_line(std::string_view line) {
  AttendanceLine out;
  std::size_t n = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t tab = line.find('\t', pos);
    std::string_view piece = line.substr(pos, tab == std::string_view::npos ? line.npos : tab - pos);
    // Only the first kFields pieces are stored, but every piece is counted, so has_crc needs at
    // least kFields pieces.
    if (n < AttendanceLine::kFields) out.field[n] = piece;
    ++n;
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  out.has_crc = n >= AttendanceLine::kFields;
  const auto& f = out.field;
  out.invalid_log = f[5] == "255" && f[3] == "3" && f[0] == f[4];
  std::string_view when = f[1];
  out.time_text = when;
  // "T,12.5,41.9" gives time "T" and both coordinates; with two or four parts only the first part
  // is kept, as the time.
  if (when.find(',') != std::string_view::npos) {
    std::vector<std::string_view> parts = text::split(when, ',');
    out.time_text = parts[0];
    if (parts.size() == 3) {
      out.longitude = parts[1];
      out.latitude = parts[2];
    }
  }
  return out;
}

// The last line needs no LF. Lines that are marked invalid, have no valid time, or come after
// `latest` are skipped; the others widen the span. A time equal to `latest` still counts.
PunchSpan punch_span(std::string_view body, const DateTime& latest) {
  PunchSpan out;
  while (!body.empty()) {
    std::size_t lf = body.find('\n');
    AttendanceLine f = parse_attendance_line(body.substr(0, lf));
    body.remove_prefix(lf == std::string_view::npos ? body.size() : lf + 1);
    std::optional<DateTime> t = f.invalid_log ? std::nullopt : read_positional_time(f.time_text).time;
    if (!t || latest < *t) continue;
    if (!out.oldest || *t < *out.oldest) out.oldest = t;
    if (!out.newest || *out.newest < *t) out.newest = t;
  }
  return out;
}

bool no_position(std::string_view longitude) {
  // Any occurrence counts, so "-2.005" also means no position.
  return longitude.find("-2.00") != std::string_view::npos;
}

bool field_present(std::string_view value) { return !value.empty() && value != "255"; }

OpLogRecord parse_oplog_record(std::string_view fields, const WideInt& wide) {
  OpLogRecord out;
  std::vector<std::string_view> f = text::split(fields, '\t');
  if (f.size() < 3) {
    out.error = "list index out of range";
    return out;
  }
  // The time is read before the operation code is looked at.
  PositionalTime t = read_positional_time(f[2], wide);
  if (t.bad_piece >= 0) {
    out.error = "invalid literal for int() with base 10: '" + std::string(t.piece) + "'";
    return out;
  }
  if (!t.time) {
    out.error = "date or time out of range";
    return out;
  }
  out.action_time = *t.time;
  if (f[0] == "3") {
    out.outcome = OpLogRecord::Outcome::kSkipCode3;
    return out;
  }
  if (f.size() < 7) {
    out.error = "list index out of range";
    return out;
  }
  for (std::size_t i = 0; i < 7; ++i) out.field[i] = f[i];
  out.outcome = OpLogRecord::Outcome::kStore;
  return out;
}

// Items "=x" keep an empty key unless skip_empty_keys is set; repeated keys are all listed, in
// order.
WordRecord parse_word_record(std::string_view line, bool skip_empty_keys) {
  WordRecord out;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return out;
  out.has_space = true;
  out.word = line.substr(0, space);
  for (std::string_view item : text::split(line.substr(space + 1), '\t')) {
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (eq == 0 && skip_empty_keys) continue;
    out.fields.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return out;
}

std::optional<std::string_view> last_value(const WordRecord& record, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : record.fields) {
    // The last match wins, so PIN=1 followed by PIN=2 gives "2".
    if (k == key) found = v;
  }
  return found;
}

std::optional<std::string> trans_flag_kinds(std::string_view flags) {
  static const char* const kKinds[12] = {"AttLog", "OpLog",    "AttPhoto", "EnrollFP",
                                         "EnrollUser", "FPImag", "ChgUser", "ChgFP",
                                         "FACE",   "UserPic",  "FVEIN",    "BioPhoto"};
  // Positions count code points, as the flag text is a Python text.
  std::vector<std::string_view> chars;
  // Characters are cut by their lead byte; a stray continuation byte counts as one character, and
  // substr clamps a sequence cut short at the end.
  for (std::size_t i = 0; i < flags.size();) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(flags[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    chars.push_back(flags.substr(i, len));
    i += len;
  }
  if (chars.size() < 4) return std::nullopt;
  // A copy of the fourth flag goes after the last one, so with exactly four flags it takes the
  // EnrollUser position. "0001" gives "EnrollFP\tEnrollUser", and "1010" gives "AttLog\tAttPhoto".
  chars.push_back(chars[3] == "1" ? "1" : "0");
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < chars.size() && i < 12; ++i) {
    if (chars[i] == "1") names.emplace_back(kKinds[i]);
  }
  return text::join(names, "\t");
}

ImageName split_image_name(std::string_view value) {
  std::size_t slash = value.rfind('/');
  std::string_view base = slash == std::string_view::npos ? value : value.substr(slash + 1);
  std::string_view stem = base;
  std::string_view ext;
  // A dot starts the extension only when a non-dot character comes before it, so ".jpg" stays
  // whole as the stem.
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    bool other_before = false;
    for (std::size_t i = 0; i < dot; ++i) {
      if (base[i] != '.') other_before = true;
    }
    if (other_before) {
      stem = base.substr(0, dot);
      ext = base.substr(dot);
    }
  }
  // "photos/x_1234.jpg" gives key "1234" and extension ".jpg"; a stem with no underscore is its
  // own key.
  std::size_t underscore = stem.rfind('_');
  ImageName out;
  out.key = underscore == std::string_view::npos ? stem : stem.substr(underscore + 1);
  out.extension = ext;
  return out;
}

}  // namespace tallydesk::core
