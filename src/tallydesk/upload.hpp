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


}  // namespace tallydesk::upload
