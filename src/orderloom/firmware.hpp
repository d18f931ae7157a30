// Firmware upgrade commands (firmware.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// getFW(dev, /): the firmware file paths of the device's style.
extern const Own getFW;
// devUpdateFirmware(dev, /): queues the firmware push of the device's style.
extern const Own devUpdateFirmware;
// create_upgrade_cmd(request, /): stores an uploaded firmware file and queues its "UPGRADE"
// command.
extern const Own create_upgrade_cmd;

}  // namespace orderloom::own
