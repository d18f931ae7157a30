// The change-detecting save of the device record (device_save.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `get_update_fields`: the fields of `device` that differ from `pre_device`.
py::list get_update_fields(py::object device, py::object pre_device);
// `checkAndSave`: saves the record once its update interval has passed (sooner for a new
// biometric algorithm version).
py::object check_and_save(py::object device);

}  // namespace tallydesk
