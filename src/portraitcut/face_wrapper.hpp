// The face-crop functions and the wrapper class over the native library (face_wrapper.cpp).
#pragma once

#include "portraitcut.hpp"

namespace portraitcut {

// `tobytes(s)` and `crop(original, sectional)`; right after `tobytes` the start-up binds
// the wrapper class `NQCorpFace` and its one object `nqcrop` in module `m`.
void register_face_crop(shared::FunctionRows& rows, py::module_ m);
// The class `NQCorpFace`, a plain class over `object` with `__init__` and `crop`.
py::object make_wrapper_class(py::module_& m);

// `tobytes`: bytes as they are, a text in Latin-1, or one byte of an int.
py::object tobytes(py::object s);

}  // namespace portraitcut
