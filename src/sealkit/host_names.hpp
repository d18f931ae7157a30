// Every global the cipher module's code reads: the standard modules its start-up binds,
// looked up in the module's namespace when they are used (see shared/module_globals.hpp).
#pragma once

#include "shared/module_globals.hpp"

namespace sealkit {

QUILLO_MODULE_NAMES

namespace host {

inline const Global base64{"base64"};
inline const Global os{"os"};

}  // namespace host
}  // namespace sealkit
