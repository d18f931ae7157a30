// Device information into the device record (device_info.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `saveDevInfo`: every key=value line of `pdata` into the device record and its parameter rows.
py::object save_dev_info(py::object device, py::object pdata, py::object frm, py::object request);

}  // namespace tallydesk
