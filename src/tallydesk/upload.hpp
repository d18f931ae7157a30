// The upload view's branches, shared between its source files. Each branch works on the
// request, the device record and the decoded body, and leaves its reply text to the frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tallydesk.hpp"

namespace tallydesk::upload {

// The option block a terminal receives on its handshake GET.
py::str option_block(py::handle device, py::handle params);

// Operation data ("OPERLOG"): returns the reply ("OK:%d\n", or "ERROR: \n").
py::str operation_branch(py::handle request, py::handle device, py::handle body,
                         py::handle new_record);

// Work codes ("WORKCODE"): stores the codes up to the first bad line.
void work_code_branch(py::handle body);

// Error logs ("ERRORLOG"/"errorlog"): every piece of the body to line2error_log.
void error_log_branch(py::handle device, py::handle body);

// Attendance photos ("ATTPHOTO"): appends "OK\n" or "ERROR %d\n" to `resp` (or replaces
// it with "OK\n" after a failure of the photo store).
py::object attendance_photo_branch(py::handle request, py::handle device, py::object resp);

// Fingerprint images: writes the raw body under the upload root.
void fingerprint_image_branch(py::handle request, py::handle device);


// int() of a number piece beyond ASCII (full-width digits, wide blanks), as the interpreter
// reads it; nothing when it does not read as a whole number.
std::optional<long long> interpreter_int(std::string_view piece);

// A text cut for a console line, so a huge line from a terminal does not flood it.
py::str console_excerpt(std::string_view line);

// The server's local time now as strftime(`format`) gives it.
std::string local_time_text(const char* format);

// The punch stores' rules for one row of the attendance or unregistered-punch table,
// shared by every road that stores punches.
struct PunchInsert {
  enum Outcome {
    kStored,
    kDuplicate,  // the natural key already holds the row: already stored
    kRefused,    // the database refuses the values (out of range, NUL): an invalid line
    kFailed,     // anything else (a database down or locked): the terminal must resend
  };
  Outcome outcome = kStored;
  py::object failure;  // the error of a row that was not stored
};

// Builds the insert of `rec` into `table` with the host's builder and runs it with
// `executor` (customSql or customSqlEx), sorting a failure into the outcomes above.
PunchInsert insert_punch(py::handle table, py::handle rec, py::handle executor);

// A refused line: a console line and the month's file of invalid lines of the device.
void refused_punch_line(py::handle device, py::handle line, py::handle failure);

// The latest punch time a log stamp may move to: the server's time plus one day. A clock
// set far ahead would otherwise push the stamp where no later punch is ever newer.
py::object stamp_time_limit();

}  // namespace tallydesk::upload
