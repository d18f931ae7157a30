// The option block of the upload handshake (option_handshake.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::upload {

// The option block a terminal receives on its handshake GET.
py::str option_block(py::handle device, py::handle params);

}  // namespace tallydesk::upload
