// The upload view `cdata` and `CheckTable` (upload_view.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `CheckTable`: the name of the upload table of a request.
py::object check_table(py::handle request);

}  // namespace tallydesk
