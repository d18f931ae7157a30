// Error-log records (error_log.cpp): the ERRORLOG branch and `line2error_log`.
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::upload {

// Error logs ("ERRORLOG"/"errorlog"): every piece of the body to line2error_log.
void error_log_branch(py::handle device, py::handle body);

// `line2error_log`: one error-log line as an error-log row.
void line_to_error_log(py::object device, py::object line);

}  // namespace tallydesk::upload
