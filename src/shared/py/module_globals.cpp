/*
 * Calls a module's declared functions and checks, after start-up, that a module defines every name
 * its code reads. A call either goes through the row's parameter binder straight to the C++ body
 * or, for a replaced global, becomes a plain Python call. Host names are registered per namespace.
 * check_names raises ImportError for the first registered host name or function row that the
 * module dict lacks.
 */
#include "shared/module_globals.hpp"

#include <map>
#include <string>

namespace shared {

py::object OwnCall::run(const CallArguments& call) const {
  // With a binder, the arguments are bound to the row's parameter list and handed to the C++ body
  // without building a Python tuple or dict.
  if (binder_) {
    std::vector<py::object> values = bind_call(*binder_, call);
    return row_->body().call(row_->name(), values);
  }
  // A replaced global: called as Python would call it, with the same arguments.
  py::tuple positional(call.positional.size());
  for (std::size_t i = 0; i < call.positional.size(); ++i) positional[i] = call.positional[i];
  py::dict keywords;
  for (const auto& [name, value] : call.keywords) keywords[name] = value;
  PyObject* result = PyObject_Call(fn_.ptr(), positional.ptr(), keywords.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

namespace {

std::map<NamespaceOf, std::vector<HostName>>& host_names() {
  // Allocated on the heap and never freed, so the table is never destroyed during static
  // destruction.
  static auto* names = new std::map<NamespaceOf, std::vector<HostName>>();
  return *names;
}

}  // namespace

void register_host_name(const HostName& name) { host_names()[name.ns].push_back(name); }

void check_names(NamespaceOf ns) {
  const Namespace& names = ns();
  std::string module = py::str(names.dict()["__name__"]);
  bool multi = false;
  bool multi_known = false;
  for (const HostName& host : host_names()[ns]) {
    if (host.bound == Bound::multi_company_only) {
      // The settings are read at most once, and only when some name is bound in multi-company mode
      // only.
      if (!multi_known) {
        multi = multi_company(names);
        multi_known = true;
      }
      if (!multi) continue;
    }
    if (!names.has(host.name)) {
      raise(PyExc_ImportError, module + ": the host name '" + host.name +
                                   "' that the module's code reads is not bound by its start-up");
    }
  }
  for (const FunctionRow* row : registered_rows(ns)) {
    // A name bound to anything other than the function that start-up defined for this row also
    // counts as not defined.
    if (!names.has(row->name()) || !row->binder_of(names.get(row->name()))) {
      raise(PyExc_ImportError,
            module + ": the function '" + row->name() + "' is not defined by its start-up");
    }
  }
}

}  // namespace shared
