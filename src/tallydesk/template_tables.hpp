// Template tables of the table-data upload (template_tables.cpp).
#pragma once

#include "table_records.hpp"

namespace tallydesk::tables {

void fingerprint_table(const Upload& up);
void vein_table(const Upload& up);
void face_table(const Upload& up);
void biodata_table(const Upload& up);

}  // namespace tallydesk::tables
