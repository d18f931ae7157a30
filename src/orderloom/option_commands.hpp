// Option commands (option_commands.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `set_options`: queues the option items for a device.
py::object set_options(py::object id, py::object items, py::object Op, py::object immediate, py::object timeout);

}  // namespace orderloom
