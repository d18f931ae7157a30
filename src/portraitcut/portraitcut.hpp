// What every file of the face-crop module shares: its namespace and names.
#pragma once

#include "shared/module_globals.hpp"

namespace portraitcut {

QUILLO_MODULE_NAMES

}  // namespace portraitcut
