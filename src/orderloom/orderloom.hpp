// What every file of the command builder module shares: its namespace and names.
#pragma once

#include "shared/module_globals.hpp"

namespace orderloom {

QUILLO_MODULE_NAMES

}  // namespace orderloom
