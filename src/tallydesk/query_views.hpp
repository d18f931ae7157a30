// The answers of access-control panels and the server-time request (query_views.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// querydata(request): the view of the panels' answers to data queries, counts and options.
extern const Own querydata;
// rtdata(request): the view of the panels' real-time events and server-time request.
extern const Own rtdata;

}  // namespace tallydesk::own
