// A person sent to a device (person_commands.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// nq_set_user_data(device, objset, **kw): queues the user record, templates and photos of
// each person.
extern const Own nq_set_user_data;

}  // namespace orderloom::own
