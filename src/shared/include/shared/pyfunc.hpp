// Module functions with the signatures Python code would give them.
//
// pybind11 functions are builtins; the interpreter derives `__text_signature__` (and so
// inspect.signature) from a docstring that starts with "name(params)\n--\n\n". We write that
// head ourselves, so the parameter names, defaults and position-only markers read exactly as
// in a Python definition, and the rest of the docstring is the function's own description
// (None when it has none).
#pragma once

#include <pybind11/pybind11.h>

#include "shared/pyaccess.hpp"

#include <functional>
#include <type_traits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace shared {

namespace py = pybind11;

std::string make_docstring(const char* name, const char* params, const char* doc);

namespace detail {

// Wraps a function so that, while it runs, its module's namespace reads the dict of the
// module object it was made for (the module may have been imported again since).
template <typename F, typename Signature = py::detail::function_signature_t<F>>
struct InNamespace;

template <typename F, typename R, typename... A>
struct InNamespace<F, R(A...)> {
  static auto wrap(F f, Namespace* owner, py::object dict) {
    return [f = std::move(f), owner, dict = std::move(dict)](A... args) -> R {
      Namespace::Scope scope(*owner, dict.ptr());
      return f(std::forward<A>(args)...);
    };
  }
};

}  // namespace detail

// Builds a function of module `m`. `params` is the Python parameter list (for example
// "pin, Device=None, company_id=None, employee=None" or "dObj, /"); `extra` carries the
// pybind11 argument descriptions (py::arg, py::pos_only, defaults) that match it.
template <typename Func, typename... Extra>
py::object make_function(py::module_& m, const char* name, const char* params, const char* doc,
                         Func&& f, const Extra&... extra) {
  py::options options;
  options.disable_function_signatures();
  std::string docstring = make_docstring(name, params, doc);
  using F = std::decay_t<Func>;
  if (Namespace* owner = Namespace::owner_of(m)) {
    auto scoped = detail::InNamespace<F>::wrap(F(std::forward<Func>(f)), owner, m.attr("__dict__"));
    py::cpp_function fn(std::move(scoped), py::name(name), py::scope(m), py::sibling(py::none()),
                        py::doc(docstring.c_str()), extra...);
    return std::move(fn);
  }
  py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(m), py::sibling(py::none()),
                      py::doc(docstring.c_str()), extra...);
  return std::move(fn);
}

// Function factories keyed by name. A module collects the factories of its groups of
// behaviour and then defines the functions in its own start-up order.
class FunctionTable {
 public:
  using Factory = std::function<py::object(py::module_&)>;

  void add(const std::string& name, Factory factory);
  bool has(const std::string& name) const;
  py::object make(const std::string& name, py::module_& m) const;

 private:
  std::map<std::string, Factory> factories_;
};

// Adds a factory to a table when the shared object is loaded, so each group of behaviour
// registers its functions from its own source file.
struct Registrar {
  Registrar(FunctionTable& table, const char* name, FunctionTable::Factory factory) {
    table.add(name, std::move(factory));
  }
};

}  // namespace shared
