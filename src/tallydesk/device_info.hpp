// Device information into the device record (device_info.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// saveDevInfo(device, pdata, frm='', request=None): every key=value line of `pdata` into
// the device record and its parameter rows.
extern const Own saveDevInfo;

}  // namespace tallydesk::own
