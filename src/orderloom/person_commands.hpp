// A person sent to a device (person_commands.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `nq_set_user_data`: queues the user record, templates and photos of each person.
py::object nq_set_user_data(py::object device, py::object objset, py::kwargs kw);

}  // namespace orderloom
