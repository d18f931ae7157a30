// Real-time event lines of access-control panels (realtime_events.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `save_rtlog`: every CR LF line of an rtlog upload into an attendance or unregistered-punch
// row; the newest log stamp.
py::object save_rtlog(py::object request, py::object device, py::object raw, py::object new_record);

}  // namespace tallydesk
