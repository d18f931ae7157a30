// Photo uploads through the upload view (photo_uploads.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::upload {

// Attendance photos ("ATTPHOTO"): appends "OK\n" or "ERROR %d\n" to `resp` (or replaces
// it with "OK\n" after a failure of the photo store).
py::object attendance_photo_branch(py::handle request, py::handle device, py::object resp);

// Fingerprint images: writes the raw body under the upload root.
void fingerprint_image_branch(py::handle request, py::handle device);

}  // namespace tallydesk::upload
