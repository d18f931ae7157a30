// The table-data upload of access-control panels, shared between its source files: the
// frame (table_data_upload.cpp) decodes the body and hands it with the device record and
// the employee-upload setting to one table handler (person and photo tables there, template
// tables in template_tables.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Runs a (statement, parameters) pair from the SQL builders through customSql.
void run_statement(py::handle pair);

// Template tables (template_tables.cpp).
void fingerprint_table(const Upload& up);
void vein_table(const Upload& up);
void face_table(const Upload& up);
void biodata_table(const Upload& up);

}  // namespace tallydesk::tables
