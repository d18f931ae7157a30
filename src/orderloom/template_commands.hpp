// Biometric template commands (template_commands.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// `nq_set_bio_data`: queues a person's template commands for a device.
py::object nq_set_bio_data(py::object emp, py::object device, py::object cmdTime, py::object is_finger,
                           py::object is_face, py::object is_pv, py::object is_fv, py::object active_async);

}  // namespace orderloom
