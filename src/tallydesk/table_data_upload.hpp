// The table-data upload of access-control panels (table_data_upload.cpp): the frame decodes
// the body and hands it with the device record and the employee-upload setting to one
// table handler (person and photo tables here, template tables in template_tables.cpp).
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

// `saveAccTableData`: one table-data upload; the reply text.
py::object save_acc_table_data(py::object request, py::object device);

}  // namespace tallydesk::tables
