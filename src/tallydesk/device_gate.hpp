// The gate every terminal request passes (device_gate.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// Whether `sn` may reach the cache or the database as a serial number: a text the serial
// column can hold, of the characters a serial has.
bool plausible_serial(py::handle sn);

}  // namespace tallydesk

namespace tallydesk::own {

// get_real_ip(request): the client address by the host's rule for forwarding proxies.
extern const Own get_real_ip;
// checkDevice(request, response): the device record of the request, or None after writing
// the refusal.
extern const Own checkDevice;

}  // namespace tallydesk::own
