// The upload view `cdata` and `CheckTable` (upload_view.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// CheckTable(request): the name of the upload table of a request.
extern const Own CheckTable;
// cdata(request): the upload view: the option handshake on GET, the table uploads on POST.
extern const Own cdata;

}  // namespace tallydesk::own
