// Operation-data intake of users (user_upload.cpp): `lineToUser`, `save_user` and the helpers
// of the personnel branches.
#pragma once

#include <string_view>
#include "tallydesk.hpp"

namespace tallydesk::personnel {

// What the operation-data intake reads once for all the lines of an upload from one device:
// the area and registration gates with their setting "enable_registration", and the
// card-upload switch "enable_card_upload". The settings cannot change meaningfully within
// one request, nor does an upload change the device's area or registration flag. A value
// whose reading failed is read again for the next line, as it would be without the memo.
class IntakeMemo {
 public:
  // A memo for the lines of `device`. With `for_upload`, the calls of `lineToUser` for this
  // device on the calling thread read through it until it is destroyed; else it serves one
  // call.
  IntakeMemo(py::handle device, bool for_upload);
  ~IntakeMemo();
  IntakeMemo(const IntakeMemo&) = delete;
  IntakeMemo& operator=(const IntakeMemo&) = delete;

  // The memo of the upload under way on this thread for `device`, or null.
  static IntakeMemo* of_upload(py::handle device);

  // True when the gates let the device's lines through. A refusal prints its console line,
  // when it has one, for every line refused.
  bool admits();
  // The card-upload switch.
  py::object card_upload();

 private:
  py::object device_;
  bool multi_;
  bool for_upload_;
  IntakeMemo* outer_ = nullptr;
  bool gates_read_ = false;
  bool admits_ = false;
  const char* refusal_kind_ = nullptr;  // the form of the refusal's console line
  py::object refusal_;                  // null: a silent refusal
  bool card_read_ = false;
  py::object card_upload_;
};

// A line without fields (nothing after its kind word, such as the lone CR of a blank CR LF
// line) other than "OPLOG": the intake refuses it at the gates or fails it for want of
// fields, whatever its text.
bool line_without_fields(std::string_view line);
// The failure of such a line once the gates let it through.
py::object no_fields_error();

}  // namespace tallydesk::personnel

namespace tallydesk::own {

// save_user(device, pin, emp, flds, update_card=False): an uploaded user record compared
// with the stored person and written back.
extern const Own save_user;
// lineToUser(device, line, new_record): one operation-data line, from its gates to its
// kind's branch.
extern const Own lineToUser;

}  // namespace tallydesk::own
