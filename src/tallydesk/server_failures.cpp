// What a terminal view answers when it cannot do its work: a request it cannot read as it was
// sent, and a record it could not store for the state of the server. The host says which is
// which (mysite.quillo.utils: unreadable_request, server_failure).
#include "server_failures.hpp"

#include "host_names.hpp"
#include "reply_and_clock.hpp"

namespace tallydesk::failures {

py::object refuse_unreadable(py::handle request, const char* view, const char* reply) {
  py::object cause = host::imported::unreadable_request(request);
  if (cause.is_none()) return py::object();
  shared::print_tuple("[*]Request not read:", py::str(view), cause);
  py::object response = host::head_response();
  write_reply(response, py::str(reply));
  return response;
}

bool server_failure(py::handle failure) { return shared::truthy(host::imported::server_failure(failure)); }

void reraise_server_failure(py::handle failure) {
  if (failure && server_failure(failure)) shared::reraise(failure);
}

}  // namespace tallydesk::failures
