// Deletion commands (data_deletion.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `nq_delete_all_data`: clears every data table of a device.
py::object nq_delete_all_data(py::object dObj, py::object exclude_data);

}  // namespace orderloom
