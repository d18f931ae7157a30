// Wiegand formats (wiegand.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `set_defaultwgfmt`: queues the default Wiegand formats for a device.
py::object set_defaultwgfmt(py::object sn);

}  // namespace orderloom
