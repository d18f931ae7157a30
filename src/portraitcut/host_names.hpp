// Every global the face-crop module's code reads: the names its start-up binds and its own
// `tobytes`. Each is looked up in the module's namespace when it is used (see
// shared/module_globals.hpp).
#pragma once

#include "shared/module_globals.hpp"

#include "face_wrapper.hpp"

namespace portraitcut {

namespace py = pybind11;

shared::Namespace& ns();

namespace host {

using Global = shared::Global<&ns>;

inline constexpr Global DLL_ROOT{"DLL_ROOT"};      // the native library's folder
inline constexpr Global NQCorpFace{"NQCorpFace"};  // the wrapper class
inline constexpr Global nqcrop{"nqcrop"};          // the process's one wrapper object

}  // namespace host

namespace globals {

inline constexpr shared::OwnFunction<&ns, &tobytes> tobytes{"tobytes"};

}  // namespace globals

namespace own {

// A call of the module's own `tobytes`: straight to its body unless the global was replaced.
inline py::object tobytes(shared::Arg s) {
  if (py::object fn = globals::tobytes.replaced()) return fn(s);
  return portraitcut::tobytes(s);
}

}  // namespace own
}  // namespace portraitcut
