// The poll view and the hand-out of command rows (command_poll.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `updateTransTime`: stamps the rows handed out for the first time.
py::object update_trans_time(py::object acmds);
// `updatecmdRet`: closes a row whose payload is missing at hand-out (-1100).
py::object update_cmd_ret(py::object acmds);

}  // namespace tallydesk
