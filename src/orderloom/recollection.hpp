// Data re-collection commands (recollection.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `reloadLogDataCmd`: queues the re-collection of a device's logs (or photos).
py::object reload_log_data_cmd(py::object dObj, py::object is_photo);

}  // namespace orderloom
