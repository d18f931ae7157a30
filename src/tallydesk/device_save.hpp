// The change-detecting save of the device record (device_save.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// After a failed write for the cached record `device`: when its stored row is gone (or the
// serial's row is another one), the terminal's cached entries are dropped, so that its next
// request looks the serial up afresh. Raises nothing.
void forget_record_if_row_gone(const py::object& device);

}  // namespace tallydesk

namespace tallydesk::own {

// get_update_fields(device, pre_device): the fields of `device` that differ from
// `pre_device`.
extern const Own get_update_fields;
// checkAndSave(device): saves the record once its update interval has passed (sooner for a
// new biometric algorithm version).
extern const Own checkAndSave;

}  // namespace tallydesk::own
