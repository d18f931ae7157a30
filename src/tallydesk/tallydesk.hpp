// Shared declarations of the endpoint module: its namespace and its function rows.
#pragma once

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"

namespace tallydesk {

namespace py = pybind11;

// The module's globals, where every function finds host names when it runs.
shared::Namespace& ns();

// The rows of the module's functions, one register function per source file; the
// start-up defines them in its fixed order (module.cpp).
void register_attendance_photo(shared::FunctionRows& rows);
void register_attendance_upload(shared::FunctionRows& rows);
void register_biodata_hand_back(shared::FunctionRows& rows);
void register_command_poll(shared::FunctionRows& rows);
void register_command_results(shared::FunctionRows& rows);
void register_device_files(shared::FunctionRows& rows);
void register_device_gate(shared::FunctionRows& rows);
void register_device_info(shared::FunctionRows& rows);
void register_device_save(shared::FunctionRows& rows);
void register_device_views(shared::FunctionRows& rows);
void register_error_log(shared::FunctionRows& rows);
void register_firmware_followup(shared::FunctionRows& rows);
void register_location_upload(shared::FunctionRows& rows);
void register_operation_upload(shared::FunctionRows& rows);
void register_query_views(shared::FunctionRows& rows);
void register_realtime_events(shared::FunctionRows& rows);
void register_lookup_helpers(shared::FunctionRows& rows);
void register_table_data_upload(shared::FunctionRows& rows);
void register_upload_log(shared::FunctionRows& rows);
void register_upload_progress(shared::FunctionRows& rows);
void register_upload_view(shared::FunctionRows& rows);
void register_user_upload(shared::FunctionRows& rows);

}  // namespace tallydesk
