// What a device does after it reported on a firmware command (firmware_followup.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// checkUpgradeFW(id, request, ret=None): the follow-up of a firmware command's result.
extern const Own checkUpgradeFW;

}  // namespace tallydesk::own
