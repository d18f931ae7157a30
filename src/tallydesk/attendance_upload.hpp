// Attendance uploads (attendance_upload.cpp): `lineToLog`, `save_transaction`, and the
// handling of a punch line the database refuses, which the location upload shares.
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::upload {

// A refused line: a console line and the month's file of invalid lines of the device.
void refused_punch_line(py::handle device, py::handle line, py::handle failure);

}  // namespace tallydesk::upload

namespace tallydesk::own {

// lineToLog(device, line, new_record): one ATTLOG line into the column map of one punch (or
// None).
extern const Own lineToLog;
// save_transaction(request, device, rawData, new_record=True): a whole attendance upload;
// (lines taken, inserts failed).
extern const Own save_transaction;

}  // namespace tallydesk::own
