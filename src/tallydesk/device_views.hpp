// The registry, push, ping and device-parameter views (device_views.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// registry(request): the registration view of access-control panels: the registry code.
extern const Own registry;
// push(request): the option view of access-control panels: their option block.
extern const Own push;
// query_device_params(request): the device-parameter view: the server's option values.
extern const Own query_device_params;
// getping(request): the connection check: "OK".
extern const Own getping;

}  // namespace tallydesk::own
