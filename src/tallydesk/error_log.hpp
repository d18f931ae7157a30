// Error-log records (error_log.cpp): the ERRORLOG branch and `line2error_log`.
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::upload {

// Error logs ("ERRORLOG"/"errorlog"): every piece of the body to line2error_log.
void error_log_branch(py::handle device, py::handle body);

}  // namespace tallydesk::upload

namespace tallydesk::own {

// line2error_log(device, line): one error-log line as an error-log row.
extern const Own line2error_log;

}  // namespace tallydesk::own
