// Template tables of the table-data upload (template_tables.cpp).
#pragma once

#include "table_data_upload.hpp"

namespace tallydesk::tables {

// Runs a (statement, parameters) pair from the SQL builders through customSql.
void run_statement(py::handle pair);

void fingerprint_table(const Upload& up);
void vein_table(const Upload& up);
void face_table(const Upload& up);
void biodata_table(const Upload& up);

}  // namespace tallydesk::tables
