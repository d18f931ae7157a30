// The poll view and the hand-out of command rows (command_poll.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `updateTransTime`: stamps the rows handed out for the first time.
py::object update_trans_time(py::object acmds);
// `updatecmdRet`: closes a row whose payload is missing at hand-out (-1100).
py::object update_cmd_ret(py::object acmds);

namespace channel {
// The hand-out filling of one stored command text for a device: the text to send, or a
// null object when the payload it needs is gone. Re-check commands reset the device's
// upload stamps. Failures of host look-ups reach the caller.
py::object fill_for_hand_out(const py::object& content, const py::object& device);
}  // namespace channel

}  // namespace tallydesk
