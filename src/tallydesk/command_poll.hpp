// The poll view and the hand-out of command rows (command_poll.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// updateTransTime(acmds): stamps the rows handed out for the first time.
extern const Own updateTransTime;
// updatecmdRet(acmds): closes a row whose payload is missing at hand-out (-1100).
extern const Own updatecmdRet;
// getreq(request): the poll view: the queued commands of the terminal, "C:id:text" a line,
// or "OK".
extern const Own getreq;

}  // namespace tallydesk::own
