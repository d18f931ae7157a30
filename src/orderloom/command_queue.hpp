// The command queue entry (command_queue.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// appendDevCmd(dObj, cmdStr, cursor=None, cmdTime=None): queues a command for a device,
// rewritten for access-control panels, and wakes the device.
extern const Own appendDevCmd;
// appendDevCmdOld(dObj, cmdStr, cmdTime=None): writes one command row for the device
// itself; the row's id.
extern const Own appendDevCmdOld;
// appendDevCmdNew(SNS, cmdStr, cursor=None, cmdTime=None): queues one command text for the
// devices of a list of serial numbers.
extern const Own appendDevCmdNew;

}  // namespace orderloom::own
