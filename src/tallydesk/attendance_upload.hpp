// Attendance uploads (attendance_upload.cpp): `lineToLog`, `save_transaction` and the rules
// for one punch row, shared by every road that stores punches.
#pragma once

#include <string>
#include "tallydesk.hpp"

namespace tallydesk::upload {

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

// `lineToLog`: one ATTLOG line into the column map of one punch (or None).
py::object line_to_log_fn(py::object device, py::object line, py::object new_record);

// `save_transaction`: a whole attendance upload; (lines taken, inserts failed).
py::object save_transaction(py::object request, py::object device, py::object raw_data, py::object new_record);

}  // namespace tallydesk::upload
