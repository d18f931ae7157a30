// The user-record command (user_record.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// nq_get_emp_cmd(emp, device=None, groupId=None): the user-record command text of a person
// for a device.
extern const Own nq_get_emp_cmd;

}  // namespace orderloom::own
