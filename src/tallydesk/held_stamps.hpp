// The stamps a refused terminal is told again (held_stamps.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::held {

// At an upload the gate refused, which the upload view answers "OK" without storing it: holds
// the stamps the request's serial has now (its record's; none for a serial without a record),
// unless stamps are held for it already.
void hold(py::handle request);

// At the option block of a served terminal: the stamps held for it become its record's again
// (and its row's), so that the block tells them, and are held no more.
void tell(py::handle device);

}  // namespace tallydesk::held
