// Helpers of the person-data commands (person_support.cpp): cleaned record fields, the PIN,
// device versions, the template placeholder and photo files.
#pragma once

#include <string>

#include "orderloom.hpp"

namespace orderloom {

// str(value) with TAB, CR and LF removed, so a stored name, card or password stays one
// field of one command line.
py::str clean_field(py::handle value);

// The person's PIN (emp.pin()) as text. A PIN is an identifier: one holding TAB, CR or LF
// is refused with ValueError rather than changed.
py::str person_pin(py::handle emp);

// int() of a device version attribute: `fallback` when the record lacks it, 0 when its
// value cannot be read as an integer. Never raises.
long long version_of(py::handle dev, const char* attr, long long fallback);

// "nq_bio_data_%010d_%02d" of a template row id and a number; ValueError when either is
// outside the ten and two digits the poll view reads back.
py::str bio_placeholder(py::handle id, py::handle number);

// True when `relative` ("<pin>.jpg", "<company>/<pin>.jpg") names a regular file inside
// `folder`; a name that could leave the folder names none.
bool photo_file_exists(const std::string& folder, const std::string& relative);

// The PIN and company parts of photo file names follow the shared name rule; a PIN
// outside it has no photo file.
bool is_photo_name(const py::str& name);

}  // namespace orderloom
