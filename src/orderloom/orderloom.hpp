// Shared declarations of the command builder module: its namespace and function rows.
#pragma once

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"
#include "host_names.hpp"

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

// ---------------------------------------------------------------------------------------
// Helpers shared by the builders (device_record_helpers.cpp)
// ---------------------------------------------------------------------------------------


// The product type is set and numerically equal to 5, 15 or 25 (access-control panels).
bool is_panel(py::handle product_type);
// The style text is "26", "27" or "28".
bool is_style_26_to_28(py::handle style);
// Python's == against an int or a text.
bool eq(py::handle value, long number);
bool eq(py::handle value, const char* text);

// Refuses a caller value whose text form holds CR, LF or TAB: placed in a command it would
// end the command line or add fields. Raises ValueError naming `what`.
void require_single_field(py::handle value, const char* what);

// Sets the given attributes on a model record and saves only the columns they changed
// (a property such as LogStamp is resolved to the column behind it), so concurrent changes
// to other columns of the same row are kept.
void save_attributes(py::handle record, const std::vector<std::pair<const char*, py::object>>& values);

// The current local date and time (datetime.datetime.now()).
py::object now();

}  // namespace orderloom
