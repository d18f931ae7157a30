// The attendance-photo view (attendance_photo.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// postPhoto(request): the attendance-photo view; "OK\n", or "ERROR" when the photo is not
// stored.
extern const Own postPhoto;

}  // namespace tallydesk::own
