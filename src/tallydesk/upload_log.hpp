// The upload log (upload_log.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// saveDevLog(terminal, cnt, ecnt, obj, op): one upload-log row of a terminal.
extern const Own saveDevLog;

}  // namespace tallydesk::own
