// What a device does after it reported on a firmware command (firmware_followup.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `checkUpgradeFW`: the follow-up of a firmware command's result.
py::object check_upgrade_fw(py::object id, py::object request, py::object ret);

}  // namespace tallydesk
