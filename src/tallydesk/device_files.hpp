// Files that terminals send back with a command result (device_files.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `checkUpLoadFile`: stores the file of a GetFile or Shell result.
py::object check_upload_file(py::object request, py::object data);

}  // namespace tallydesk
