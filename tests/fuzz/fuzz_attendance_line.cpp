// Attendance lines: the field split, the positional date-time, the span of a body's punches
// and the int() reader.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "upload_lines.hpp"

using namespace tallydesk::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view line = in.rest;
  AttendanceLine f = parse_attendance_line(line);
  for (std::string_view field : f.field) {
    if (!field.empty() && (field.data() < line.data() || field.data() + field.size() > line.data() + line.size())) {
      std::abort();  // fields point into the line
    }
  }
  PositionalTime t = read_positional_time(f.time_text);
  if (t.time && !valid_datetime(t.time->year, t.time->month, t.time->day, t.time->hour,
                                t.time->minute, t.time->second)) {
    std::abort();
  }
  PunchSpan span = punch_span(line, DateTime{9999, 12, 31, 23, 59, 59});
  if (span.oldest.has_value() != span.newest.has_value() || (span.oldest && *span.newest < *span.oldest)) {
    std::abort();
  }
  py_int(line);
  no_position(f.longitude);
  unsigned a = in.byte(), b = in.byte();
  cp_slice(in.rest, a, b);
  return 0;
}
