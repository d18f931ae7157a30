// Device capability tests (device_capability.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// DevIdentity(dev, itype): whether the device has one biometric or push capability.
extern const Own DevIdentity;
// isSupportpush(device, ifunc=''): whether the device supports a function of the push
// protocol.
extern const Own isSupportpush;

}  // namespace orderloom::own
