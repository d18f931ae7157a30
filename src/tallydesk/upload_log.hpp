// The upload log (upload_log.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `saveDevLog`: one upload-log row of a terminal.
py::object save_dev_log(py::object terminal, py::object cnt, py::object ecnt, py::object obj, py::object op);

}  // namespace tallydesk
