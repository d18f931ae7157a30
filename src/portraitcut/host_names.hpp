// Every global the face-crop module's code reads: the names its start-up binds and its own
// `tobytes`. Each is looked up in the module's namespace when it is used (see
// shared/module_globals.hpp).
#pragma once

#include "shared/module_globals.hpp"

namespace portraitcut {

namespace py = pybind11;

shared::Namespace& ns();

namespace host {

using Global = shared::Global<&ns>;

inline constexpr Global DLL_ROOT{"DLL_ROOT"};      // the native library's folder
inline constexpr Global NQCorpFace{"NQCorpFace"};  // the wrapper class
inline constexpr Global nqcrop{"nqcrop"};          // the process's one wrapper object

}  // namespace host

py::object tobytes(py::object s);  // face_wrapper.cpp

namespace own {

inline constexpr shared::OwnFunction<&ns, &tobytes> tobytes{"tobytes"};

}  // namespace own
}  // namespace portraitcut
