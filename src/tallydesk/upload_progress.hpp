// Multi-packet upload progress (upload_progress.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// pack_cmd_handler(request, device): the progress of one packet into the shared cache.
extern const Own pack_cmd_handler;

}  // namespace tallydesk::own
