// Helpers shared by the parsers and offered to the host (lookup_helpers.cpp): employee
// look-up by PIN, column test, punch-state and verification-type normalisation, the
// card-number decoder.
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `FieldIsExist`: whether the model has a column of that name.
py::object field_is_exist(py::object field_name, py::object data_model);
// `getEmployee`: the person of a PIN, created from the upload when the device may.
py::object get_employee(py::object pin, py::object device, py::object company_id, py::object employee);
// `normalState`: the punch state, unchanged (the same object).
py::object normal_state(py::object state);
// `normalVerify`: the verification type as an integer; 1 for a value that is not a number
// or is 32 or more.
py::object normal_verify(py::object state);
// `marker_emp_trans`: the hook called after each write of a user or template record; it does nothing.
py::object marker_emp_trans(py::object emp, py::object sn);
// `cardToNum`: the card number of an uploaded user record (a bracketed card text decoded).
py::object card_to_num(py::object card);

}  // namespace tallydesk
