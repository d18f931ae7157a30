/*
 * Runs one module's start-up under a C++ try block: it attaches the module dict to the namespace,
 * calls start_up, then checks the names. Any failure becomes a pending Python error and -1.
 */
#include "shared/module.hpp"

#include "shared/module_globals.hpp"

namespace shared {

int exec_module(PyObject* module, NamespaceOf ns, void (*start_up)(pybind11::module_&)) {
  try {
    auto m = py::reinterpret_borrow<py::module_>(module);
    ns().attach(m);
    start_up(m);
    check_names(ns);
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "unknown C++ exception during module start-up");
  }
  return -1;
}

}  // namespace shared
