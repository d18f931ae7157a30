// Biometric template commands (template_commands.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// nq_set_bio_data(emp, device, cmdTime, is_finger=1, is_face=1, is_pv=1, is_fv=1,
// active_async=True): queues a person's template commands for a device.
extern const Own nq_set_bio_data;

}  // namespace orderloom::own
