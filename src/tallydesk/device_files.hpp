// Files that terminals send back with a command result (device_files.cpp).
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// checkUpLoadFile(request, data): stores the file of a GetFile or Shell result.
extern const Own checkUpLoadFile;

}  // namespace tallydesk::own
