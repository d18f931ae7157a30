// A cache that does not answer (cache_outage.cpp): every terminal view answers "ERROR" while
// it does not, so that the terminal sends again later, and the server's log says the outage
// in one line (mysite.base.cache_outage), not a traceback per request.
#pragma once

#include <pybind11/pybind11.h>

#include "server_failures.hpp"
#include "tallydesk.hpp"

namespace tallydesk::outage {

// Whether the exception object `failure` is the cache's that does not answer; the first of
// an outage is said in the log.
bool cache_down(py::handle failure);

// The reply of a view while the cache does not answer: "ERROR", on a response of its own.
py::object error_reply();

// Runs a view that has no answer of its own for a failure: where the cache does not answer,
// or the server did not do the view's work for its own state (a full disk, a database that
// does not answer: one line naming it, `tag` and the failure), the reply is error_reply();
// any other failure goes on as it came.
template <typename View>
py::object or_error(const char* tag, View&& view) {
  try {
    return view();
  } catch (py::error_already_set& e) {
    if (cache_down(e.value())) return error_reply();
    if (!failures::server_failure(e.value())) throw;
    shared::print_tuple(tag, e.value());
    return error_reply();
  }
}

}  // namespace tallydesk::outage
