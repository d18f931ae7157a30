// Person data to one or many devices (person_dispatch.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `nq_set_data`: a table of person data for a device ("userinfo": nq_set_user_data).
py::object nq_set_data(py::object device, py::object tablename, py::object objset, py::kwargs kwargs);

}  // namespace orderloom
