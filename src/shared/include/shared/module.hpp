// Module entry points with multi-phase initialisation.
//
// pybind11's PYBIND11_MODULE caches the module object, so a second import after the module
// was dropped from sys.modules hands back the old object without running the start-up
// again. The endpoint module binds some names by the settings of the moment it starts
// (multi-company mode), and a fresh import must see fresh settings, so our modules run
// their start-up on every import: each import creates a new module object.
#pragma once

#include <pybind11/pybind11.h>

#include "shared/pyaccess.hpp"

namespace shared {

// Runs a module's start-up on a new module object: attaches the module's namespace `ns`
// to it, runs `start_up` (the imports, the attributes and the definitions, in order), then
// checks that every name the module's code reads is bound (check_names). Turns C++ and
// Python failures into the failed import of that module.
int exec_module(PyObject* module, Namespace& (*ns)(), void (*start_up)(pybind11::module_&));

}  // namespace shared

// The interpreter support our modules declare, on interpreters that ask: one interpreter
// per process (their namespaces and function tables are process-wide statics) and the GIL
// held while they run (they call into the interpreter without locks of their own).
#if defined(Py_mod_multiple_interpreters)
#define QUILLO_INTERPRETER_SLOT \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define QUILLO_INTERPRETER_SLOT
#endif
#if defined(Py_mod_gil)
#define QUILLO_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define QUILLO_GIL_SLOT
#endif

// Defines the module `name`: its namespace `name::ns()` and its entry point, which runs
// `start_up` (a function of the module's namespace) on each import.
#define QUILLO_MODULE(name, start_up)                                                        \
  namespace name {                                                                           \
  ::shared::Namespace& ns() {                                                                \
    static ::shared::Namespace instance;                                                     \
    return instance;                                                                         \
  }                                                                                          \
  }                                                                                          \
  static int quillo_exec_##name(PyObject* module) {                                          \
    return ::shared::exec_module(module, &name::ns, &name::start_up);                        \
  }                                                                                          \
  static PyModuleDef_Slot quillo_slots_##name[] = {                                          \
      {Py_mod_exec, reinterpret_cast<void*>(&quillo_exec_##name)},                           \
      QUILLO_INTERPRETER_SLOT QUILLO_GIL_SLOT {0, nullptr}};                                 \
  static PyModuleDef quillo_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,  \
                                          quillo_slots_##name, nullptr, nullptr, nullptr};   \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() { return PyModuleDef_Init(&quillo_def_##name); }
