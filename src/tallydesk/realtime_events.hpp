// Real-time event lines of access-control panels (realtime_events.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// save_rtlog(request, device, rawDatas, new_record=True): every CR LF line of an rtlog
// upload into an attendance or unregistered-punch row; the newest log stamp.
extern const Own save_rtlog;

}  // namespace tallydesk::own
