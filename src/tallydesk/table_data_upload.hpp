// The table-data upload of access-control panels (table_data_upload.cpp): the frame decodes
// the body and hands it with the device record and the employee-upload setting to one
// table handler (person and photo tables here, template tables in template_tables.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// saveAccTableData(request, device): one table-data upload; the reply text.
extern const Own saveAccTableData;

}  // namespace tallydesk::own
