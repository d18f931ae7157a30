// The table deletion command as the module's own builders use it.
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// Queues "DATA DELETE <table> <filters>" for the device of serial number `sn`, then the
// door resets an emptied multi-card or first-card table needs. The filter is taken as it
// is: callers inside the module join several conditions by CR LF themselves.
void queue_table_deletion(py::object sn, py::object table, py::object filters);

}  // namespace orderloom

namespace orderloom::own {

// delete_data(sn, table, filters='*', Op=None, immediate=False, timeout=0): queues the
// deletion of a table's rows on a device.
extern const Own delete_data;

}  // namespace orderloom::own
