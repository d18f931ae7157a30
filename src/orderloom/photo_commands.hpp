// The two photo steps of a person sent to a device (photo_commands.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// Step 6 of sending a person: the biometric-photo command (URL or hand-out form).
void queue_bio_photo(py::handle person, py::handle device, bool is_face,
                     py::handle cmdTime, py::handle active_async);

// Step 8: the user-photo command, after shrinking an oversized photo and caching it.
void queue_user_photo(py::handle person, py::handle device, bool is_pic);

}  // namespace orderloom
