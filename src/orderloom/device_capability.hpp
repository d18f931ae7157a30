// Device capability tests (device_capability.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `DevIdentity`: whether the device has one biometric or push capability.
py::object dev_identity(py::object dev, py::object itype);

}  // namespace orderloom
