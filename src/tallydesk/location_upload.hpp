// Location records (location_upload.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::upload {

// `saveLocationData`: each position fix of a LOCATION_INFO upload as a location row.
py::object save_location_data(py::object request, py::object device, py::object raw_data);

}  // namespace tallydesk::upload
