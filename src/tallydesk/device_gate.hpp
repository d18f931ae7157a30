// The gate every terminal request passes (device_gate.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `checkDevice`: the device record of the request, or None after writing the refusal.
py::object check_device(py::object request, py::object response);
// `get_real_ip`: the client address by the host's rule for forwarding proxies.
py::object get_real_ip(py::object request);

}  // namespace tallydesk
