// The user-record command (user_record.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `nq_get_emp_cmd`: the user-record command text of a person for a device.
py::object nq_get_emp_cmd(py::object emp, py::object device, py::object groupId);

}  // namespace orderloom
