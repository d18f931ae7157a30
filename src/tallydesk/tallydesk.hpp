// Shared declarations of the endpoint module: its namespace, its function rows and the
// small helpers its views share.
#pragma once

#include <cstddef>

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"
#include "host_names.hpp"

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

// ---------------------------------------------------------------------------------------
// Helpers of the views (reply_and_clock.cpp)
// ---------------------------------------------------------------------------------------

// The current local date-time without time zone, from the namespace's `datetime` module.
py::object local_now();

// Seconds (with fractions) from `earlier` to `later`, two date-times.
double seconds_between(py::handle earlier, py::handle later);

// A device's cache key: the host's `cache_key` pattern `pattern` filled with `% sn`.
py::object terminal_key(const char* pattern, py::handle sn);

// Number of bytes the response's `write` puts into the body for `text` (a str is encoded
// with the response's charset, bytes count as they are).
std::size_t reply_length(py::handle response, py::handle text);

// Sets Content-Length to the reply's byte length and writes the reply.
void write_reply(py::handle response, py::handle text);

// The registry code handed to terminals by the registry view and the option handshake:
// the DEVICE_REGISTRY_CODE setting, whose default is the built-in code.
std::string registry_token();

// "UNKNOWN Device", with its Content-Length (14) when `with_length`.
void write_unknown_device(py::handle response, bool with_length = true);

}  // namespace tallydesk
