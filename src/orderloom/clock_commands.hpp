// Clock and time-zone commands (clock_commands.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// makeTZAdj(tz, /): the sign and four digits of hours and minutes of a time-zone value.
extern const Own makeTZAdj;
// SyncACTime(device, /): queues the clock-sync command of a panel.
extern const Own SyncACTime;

}  // namespace orderloom::own
