// Face-crop module: a wrapper over the native face-detection library.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(portraitcut, m) {}
