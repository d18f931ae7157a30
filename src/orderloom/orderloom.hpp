// Shared declarations of the command builder module: its namespace and function rows.
#pragma once

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"

#include <utility>
#include <vector>

namespace orderloom {

namespace py = pybind11;

// The module's globals, where every builder finds host names when it runs.
shared::Namespace& ns();

// The rows of the module's functions, one register function per source file; the
// start-up defines them in its fixed order (module.cpp).
void register_access_records(shared::FunctionRows& rows);
void register_clock_commands(shared::FunctionRows& rows);
void register_command_queue(shared::FunctionRows& rows);
void register_device_capability(shared::FunctionRows& rows);
void register_door_options(shared::FunctionRows& rows);
void register_firmware(shared::FunctionRows& rows);
void register_maintenance(shared::FunctionRows& rows);
void register_option_commands(shared::FunctionRows& rows);
void register_person_dispatch(shared::FunctionRows& rows);
void register_inert_operations(shared::FunctionRows& rows);
void register_recollection(shared::FunctionRows& rows);
void register_table_deletion(shared::FunctionRows& rows);
void register_wiegand(shared::FunctionRows& rows);
void register_user_record(shared::FunctionRows& rows);
void register_person_commands(shared::FunctionRows& rows);
void register_template_commands(shared::FunctionRows& rows);
void register_data_deletion(shared::FunctionRows& rows);
void register_log_file(shared::FunctionRows& rows);

}  // namespace orderloom
