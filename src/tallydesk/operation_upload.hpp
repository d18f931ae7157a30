// Operation data (operation_upload.cpp): the OPERLOG and WORKCODE branches of the upload view.
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::upload {

// Operation data ("OPERLOG"): returns the reply ("OK:%d\n", or "ERROR: \n").
py::str operation_branch(py::handle request, py::handle device, py::handle body,
                         py::handle new_record);

// Work codes ("WORKCODE"): stores the codes up to the first bad line.
void work_code_branch(py::handle body);

}  // namespace tallydesk::upload
