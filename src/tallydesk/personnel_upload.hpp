// The personnel upload's pieces shared between its source files: the template and photo
// branches that the operation-data intake dispatches to, and small helpers.
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::personnel {

// The branches of one operation-data line whose person was found. Each receives the
// device record, the field map (a dict of texts) and the employee record, and returns the
// line's result text (or what the host's photo store returned).
py::object fingerprint_branch(py::handle device, py::handle flds, py::handle emp);
py::object face_vein_branch(py::handle device, const std::string& kind, py::handle flds, py::handle emp);
py::object biodata_branch(py::handle device, py::handle flds, py::handle emp);
py::object biophoto_branch(py::handle device, const std::string& kind, py::handle flds, py::handle emp);

// `prefix` followed by the text form of `record`, cut to its first 30 characters.
py::str result_text(const char* prefix, py::handle record);

// The current local date-time.
py::object now();

// A console copy of a field map: passwords, cards and template or photo payloads masked.
py::object masked_fields(py::handle flds);

}  // namespace tallydesk::personnel
