// A cache that does not answer: what every terminal view answers meanwhile.
#include "cache_outage.hpp"

#include "host_names.hpp"
#include "reply_and_clock.hpp"

namespace tallydesk::outage {

bool cache_down(py::handle failure) { return shared::truthy(host::imported::cache_unanswered(failure)); }

py::object error_reply() {
  py::object response = host::head_response();
  write_reply(response, py::str("ERROR"));
  return response;
}

}  // namespace tallydesk::outage
