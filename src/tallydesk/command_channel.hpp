// Helpers shared by the command channel's views and functions (poll, results, files).
#pragma once

#include <string>
#include <string_view>

#include "shared/text.hpp"
#include "tallydesk.hpp"

namespace tallydesk::channel {

// A console copy of a text or bytes object with passwords, keys and payloads masked.
py::object masked(py::handle text_or_bytes);

// The interpreter's print() of several items separated by blanks.
template <typename... Items>
void print_items(Items&&... items) {
  shared::builtin("print")(std::forward<Items>(items)...);
}

// What became of a view's work for a device: the gate refused it (its response is then the
// whole answer), or the Exception the gate or the work raised (null when all went well).
struct GatedRun {
  bool refused = false;
  py::object failure;
};

// The device the gate (`checkDevice`) lets through for the request, or a null object after
// the gate wrote its refusal (`run.refused` is then set).
py::object admitted(const py::object& request, const py::object& response, GatedRun& run);

}  // namespace tallydesk::channel
