// The face-crop functions and the wrapper class over the native library (face_wrapper.cpp).
#pragma once

#include "portraitcut.hpp"

namespace portraitcut::own {

// tobytes(s): bytes as they are, a text in Latin-1, or one byte of an int. Right after it
// the start-up binds the wrapper class `NQCorpFace` and its one object `nqcrop`.
extern const Own tobytes;
// crop(original, sectional): the crop of the process's wrapper, as (result, False); (-1,
// False) when it fails.
extern const Own crop;

}  // namespace portraitcut::own
