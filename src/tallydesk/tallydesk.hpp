// What every file of the endpoint module shares: its namespace and names.
#pragma once

#include "shared/module_globals.hpp"

namespace tallydesk {

QUILLO_MODULE_NAMES

}  // namespace tallydesk
