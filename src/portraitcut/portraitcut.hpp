// Face-crop module: a wrapper over the native face-detection library libportraitcut.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "shared/pyaccess.hpp"

namespace portraitcut {

namespace py = pybind11;

// The globals of one imported module object. Each function made by an import holds its own
// module's namespace (as a Python function holds its globals), so functions of an earlier
// import keep working after a later import of the module, or a failed one.
struct Globals {
  explicit Globals(py::module_ m) : module_dict(m.attr("__dict__")) { ns.attach(m); }
  py::object module_dict;  // keeps the namespace alive for as long as a function uses it
  shared::Namespace ns;
};
using GlobalsPtr = std::shared_ptr<Globals>;

// `tobytes(s)`: bytes as they are, text as Latin-1, anything else through bytes([s]).
py::object make_tobytes(py::module_& m, const GlobalsPtr& globals);
// The class `NQCorpFace`, a plain class over `object` with `__init__` and `crop`.
py::object make_wrapper_class(py::module_& m, const GlobalsPtr& globals);
// `crop(original, sectional)`: (the library's result, False), or (-1, False) on failure.
py::object make_crop(py::module_& m, const GlobalsPtr& globals);

}  // namespace portraitcut
