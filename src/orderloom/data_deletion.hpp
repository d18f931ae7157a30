// Deletion commands (data_deletion.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// nq_delete_data(device, pin, table, cmdTime=None): queues the deletion of a person, or of
// one kind of his templates.
extern const Own nq_delete_data;
// nq_delete_all_data(dObj, exclude_data=['inoutfun']): clears every data table of a device.
extern const Own nq_delete_all_data;
// nq_delete_log_data(device, start, end, isall=False): queues the deletion of a device's
// attendance logs, all or of a period.
extern const Own nq_delete_log_data;
// nq_delete_photo_data(device, start, end, isall=False): queues the deletion of a device's
// attendance photos, all or of a period.
extern const Own nq_delete_photo_data;

}  // namespace orderloom::own
