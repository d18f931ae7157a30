// Uploaded biometric templates and photos (template_upload.cpp): the template and photo
// branches of the operation-data intake.
#pragma once

#include <string>
#include "tallydesk.hpp"

namespace tallydesk::personnel {

// The branches of one operation-data line whose person was found. Each receives the
// device record, the field map (a dict of texts) and the employee record, and returns the
// line's result text (or what the host's photo store returned).
py::object fingerprint_branch(py::handle device, py::handle flds, py::handle emp);
py::object face_vein_branch(py::handle device, const std::string& kind, py::handle flds, py::handle emp);
py::object biodata_branch(py::handle device, py::handle flds, py::handle emp);
py::object biophoto_branch(py::handle device, const std::string& kind, py::handle flds, py::handle emp);

}  // namespace tallydesk::personnel
