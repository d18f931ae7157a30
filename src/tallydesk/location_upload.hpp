// Location records (location_upload.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// saveLocationData(request, device, rawData): each position fix of a LOCATION_INFO upload
// as a location row.
extern const Own saveLocationData;

}  // namespace tallydesk::own
