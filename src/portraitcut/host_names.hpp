// Every global the face-crop module's code reads: the names its start-up binds, looked up
// in the module's namespace when they are used (see shared/module_globals.hpp).
#pragma once

#include "shared/module_globals.hpp"

namespace portraitcut {

QUILLO_MODULE_NAMES

namespace host {

inline const Global DLL_ROOT{"DLL_ROOT"};      // the native library's folder
inline const Global NQCorpFace{"NQCorpFace"};  // the wrapper class
inline const Global nqcrop{"nqcrop"};          // the process's one wrapper object

}  // namespace host
}  // namespace portraitcut
