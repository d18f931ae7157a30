// What a terminal view answers when it cannot do its work (server_failures.cpp): a request it
// cannot read as it was sent, and a record it could not store for the state of the server.
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::failures {

// The error reply `reply` to a request that cannot be read as it was sent (its query in a
// charset that does not read ASCII, more query keys than Django takes), after one console
// line naming `view` and the cause; a null object for a request that can be read.
py::object refuse_unreadable(py::handle request, const char* view, const char* reply);

// Whether `failure` is the server's rather than the request's (a disk, a folder, a database
// or a cache that does not take what was sent): what it left unstored is never answered as
// stored, but with the view's error reply, so that the terminal sends it again.
bool server_failure(py::handle failure);

// Raises `failure` again where it is the server's; a refusal of what the terminal sent is
// left to the caller, which goes on without the record.
void reraise_server_failure(py::handle failure);

}  // namespace tallydesk::failures
