// Helpers shared by the builders (device_record_helpers.cpp): device kind tests, the
// single-field check of caller values, the partial save of a device record and the clock.
#pragma once

#include <utility>
#include <vector>

#include "orderloom.hpp"

namespace orderloom {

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
