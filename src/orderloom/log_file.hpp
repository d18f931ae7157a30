// The host's plain-text log file (log_file.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// logFile(name, text, append=True): appends `text` to the log file `name` under the data
// folder.
extern const Own logFile;

}  // namespace orderloom::own
