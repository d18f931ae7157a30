// Wiegand formats (wiegand.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// set_defaultwgfmt(sn, /): queues the default Wiegand formats for a device.
extern const Own set_defaultwgfmt;

}  // namespace orderloom::own
