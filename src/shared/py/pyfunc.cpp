#include "shared/pyfunc.hpp"

#include "shared/pyaccess.hpp"

namespace shared {

std::string make_docstring(const char* name, const char* params, const char* doc) {
  std::string out = std::string(name) + "(" + params + ")\n--\n\n";
  if (doc) out += doc;
  return out;
}

void FunctionTable::add(const std::string& name, Factory factory) {
  factories_[name] = std::move(factory);
}

bool FunctionTable::has(const std::string& name) const { return factories_.count(name) != 0; }

py::object FunctionTable::make(const std::string& name, py::module_& m) const {
  return factories_.at(name)(m);
}

}  // namespace shared

#include "shared/module.hpp"

namespace shared {

int exec_module(PyObject* module, void (*start_up)(pybind11::module_&)) {
  try {
    auto m = py::reinterpret_borrow<py::module_>(module);
    start_up(m);
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

}  // namespace shared
