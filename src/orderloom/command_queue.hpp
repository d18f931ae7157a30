// The command queue entry (command_queue.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `appendDevCmd`: queues a command for a device, rewritten for access-control panels, and
// wakes the device.
py::object append_dev_cmd(py::object dObj, py::object cmdStr, py::object cursor, py::object cmdTime);

}  // namespace orderloom
