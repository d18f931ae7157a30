// The operation-log record of an operation-data upload (operation_log.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// lineToOpLog(device, flds): one OPLOG record into the terminal log; "Operation Log".
extern const Own lineToOpLog;

}  // namespace tallydesk::own
