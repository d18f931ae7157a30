// Helpers of the endpoint views (reply_and_clock.cpp): the clock, cache keys and their
// forgetting, reply writing, the registry code, the refusal text and the result text of a
// personnel line.
#pragma once

#include <cstddef>
#include <string>
#include "tallydesk.hpp"

namespace tallydesk {

// The current local date-time without time zone, from the namespace's `datetime` module.
py::object local_now();

// Seconds (with fractions) from `earlier` to `later`, two date-times.
double seconds_between(py::handle earlier, py::handle later);

// A device's cache key: the host's `cache_key` pattern `pattern` filled with `% sn`.
py::object terminal_key(const char* pattern, py::handle sn);

// Forgets the cached state of the terminal `sn` through the host's one function for it,
// `cache_key.drop_terminal_cache`: its record and save state, or only the entry of the
// host's `cache_key` pattern `pattern`.
void forget_terminal(py::handle sn);
void forget_terminal(py::handle sn, const char* pattern);


// Sets Content-Length to the reply's byte length and writes the reply.
void write_reply(py::handle response, py::handle text);

// The registry code handed to terminals by the registry view and the option handshake:
// the DEVICE_REGISTRY_CODE setting, whose default is the built-in code.
std::string registry_token();

// "UNKNOWN Device", with its Content-Length (14) when `with_length`.
void write_unknown_device(py::handle response, bool with_length = true);

// The result text of a stored personnel line: `prefix` followed by the text form of
// `record`, cut to its first 30 characters.
py::str result_text(const char* prefix, py::handle record);

}  // namespace tallydesk
