// The per-PIN hand-back (biodata_hand_back.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// getBioDataForDevice(request, device): one person's user, fingerprint and face lines as
// GB18030 bytes.
extern const Own getBioDataForDevice;

}  // namespace tallydesk::own
