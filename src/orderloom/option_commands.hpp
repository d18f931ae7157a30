// Option commands (option_commands.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// set_options(id, items, Op=None, immediate=False, timeout=0): queues the option items for
// a device.
extern const Own set_options;
// setOptionCmd(dObj, optName, optVal): queues one option setting in the device's dialect.
extern const Own setOptionCmd;

}  // namespace orderloom::own
