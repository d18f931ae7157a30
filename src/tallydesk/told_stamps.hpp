// The stamps a terminal is told, and when they may move (told_stamps.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::told {

// At an upload the gate refused, which the upload view answers "OK" without storing it: the
// row of the request's serial, where there is one, records that its stamps must be told.
void hold(py::handle request);

// At the option block of a served terminal whose row is untold: its threshold takes in the
// punches stored for its serial so far.
void at_handshake(py::handle device);

// At a served attendance upload, before it is stored: the row is told again when the
// upload's oldest punch shows that the terminal was told its stamps.
void prove(py::handle device, py::handle body);

// Whether the device's stamps may move: its row is told.
bool may_move(py::handle device);

// Raises the device's stamp `field` to `stamp` (never lowers it) where its stamps may move.
void raise_stamp(py::handle device, const char* field, py::handle stamp);

}  // namespace tallydesk::told
