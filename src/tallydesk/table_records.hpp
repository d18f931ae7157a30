// What every table handler of the table-data upload gets from the frame, and how it reads
// a record line and finds its person (table_records.cpp).
#pragma once

#include <string>
#include <string_view>

#include "tallydesk.hpp"

namespace tallydesk::tables {

// What every table handler gets from the frame.
struct Upload {
  py::object request;
  py::object device;
  py::object new_record;  // the "enable_employee_upload" setting as read
  std::string text;       // the decoded body, UTF-8
};

// The field map of a record line: lineToDict of the text after the line's first blank;
// a line without a blank raises IndexError.
py::dict record_fields(std::string_view line);

// getEmployee of a PIN in the form the tables share: the device as `Device` when
// `with_device`, the device's company as `company_id` in multi-company mode.
py::object find_person(py::handle pin, const Upload& up, bool with_device);

}  // namespace tallydesk::tables
