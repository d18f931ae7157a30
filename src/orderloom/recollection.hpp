// Data re-collection commands (recollection.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// reloadDataCmd(dObj, /): asks the device for its persons and templates again.
extern const Own reloadDataCmd;
// reloadLogDataCmd(dObj, is_photo=0): queues the re-collection of a device's logs (or
// photos).
extern const Own reloadLogDataCmd;
// reloadLogAppointDataCmd(dObj, sdate, enddate, is_all, cardno='', is_photo=0): asks the
// device for its logs (and photos) of a period again.
extern const Own reloadLogAppointDataCmd;
// attdataProofCmd(dObj, sdate, enddate): asks the device for its count of logs of a period.
extern const Own attdataProofCmd;

}  // namespace orderloom::own
