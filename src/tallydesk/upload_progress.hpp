// Multi-packet upload progress (upload_progress.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::upload {

// `pack_cmd_handler`: the progress of one packet into the shared cache.
void pack_cmd_handler(py::handle request, py::handle device);

}  // namespace tallydesk::upload
