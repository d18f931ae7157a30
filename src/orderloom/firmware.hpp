// Firmware upgrade commands (firmware.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `getFW`: the firmware file paths of the device's style.
py::object get_fw(py::object dev);

}  // namespace orderloom
