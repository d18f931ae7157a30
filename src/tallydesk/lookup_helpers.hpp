// Helpers shared by the parsers and offered to the host (lookup_helpers.cpp): employee
// look-up by PIN, column test, punch-state and verification-type normalisation, the
// card-number decoder.
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// FieldIsExist(fieldName, DataModel): whether the model has a column of that name.
extern const Own FieldIsExist;
// getCursor(): a cursor of the default database connection.
extern const Own getCursor;
// getEmployee(pin, Device=None, company_id=None, employee=None): the person of a PIN,
// created from the upload when the device may.
extern const Own getEmployee;
// normalState(state): the punch state, unchanged (the same object).
extern const Own normalState;
// normalVerify(state): the verification type as an integer; 1 for a value that is not a
// number or is 32 or more.
extern const Own normalVerify;
// marker_emp_trans(emp, sn): the hook called after each write of a user or template record;
// it does nothing.
extern const Own marker_emp_trans;
// cardToNum(card): the card number of an uploaded user record (a bracketed card text
// decoded).
extern const Own cardToNum;
// getValueFrom(data, key): the value after `key` in a text of key=value fields.
extern const Own getValueFrom;
// responseStr(response, str): writes `str` as the reply of `response`, with its
// Content-Length.
extern const Own responseStr;

}  // namespace tallydesk::own
