// The per-PIN hand-back (biodata_hand_back.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `getBioDataForDevice`: one person's user, fingerprint and face lines as GB18030 bytes.
py::object get_bio_data_for_device(py::object request, py::object device);

}  // namespace tallydesk
