// Face-crop module: a wrapper over the native face-detection library libportraitcut.
#pragma once

#include <pybind11/pybind11.h>

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"
#include "host_names.hpp"

namespace portraitcut {

namespace py = pybind11;

// The module's globals, where every function finds its names when it runs.
shared::Namespace& ns();

// `tobytes(s)` and `crop(original, sectional)`; right after `tobytes` the start-up binds
// the wrapper class `NQCorpFace` and its one object `nqcrop` in module `m`.
void register_face_crop(shared::FunctionRows& rows, py::module_ m);
// The class `NQCorpFace`, a plain class over `object` with `__init__` and `crop`.
py::object make_wrapper_class(py::module_& m);

}  // namespace portraitcut
