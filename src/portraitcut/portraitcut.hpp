// Face-crop module: a wrapper over the native face-detection library libportraitcut.
#pragma once

#include <pybind11/pybind11.h>

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"

namespace portraitcut {

namespace py = pybind11;

// The module's globals, where every function finds its names when it runs.
shared::Namespace& ns();

}  // namespace portraitcut
