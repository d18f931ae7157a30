// Module functions, each declared once beside its C++ body: its name, its Python parameter
// text, its body, its docstring and what else belongs to it.
//
// The parameter text ("pin, Device=None, company_id=None", "dObj, /", "device, objset, **kw")
// is the whole signature: calls are bound to it as the interpreter binds a call to a Python
// definition (positional-only and keyword-only markers, defaults evaluated once when the
// function is defined, *args and **kwargs), and it becomes the function's text signature,
// so inspect.signature reads it back. The C++ body takes one argument per parameter in the
// same order (a py::object, or any type pybind11 can convert the value to).
//
// Each function reads the globals of the module object it was defined for while it runs
// (see Namespace::Scope), as a Python function reads its own `__globals__`.
#pragma once

#include <pybind11/pybind11.h>

#include "shared/pyaccess.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace shared {

namespace py = pybind11;

// The accessor of a module's namespace (each module's `ns()`).
using NamespaceOf = Namespace& (*)();

// "name(params)\n--\n\n" followed by the description: the head from which the interpreter
// derives `__text_signature__`.
std::string make_docstring(const char* name, const char* params, const char* doc);

namespace detail {

// Parameter and return types of a function pointer.
template <typename T>
struct callable_traits;
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};

// Converts the bound values to the body's parameter types, then calls it. A value of the
// wrong type is a TypeError naming the function, as pybind11 reports it.
template <auto F, typename R, typename... A, std::size_t... I>
py::object invoke(const char* name, std::vector<py::object>& values, std::tuple<A...>*,
                  std::index_sequence<I...>) {
  std::optional<std::tuple<std::decay_t<A>...>> converted;
  try {
    converted.emplace(py::cast<std::decay_t<A>>(values[I])...);
  } catch (const py::cast_error&) {
    raise(PyExc_TypeError, std::string(name) + "(): incompatible function arguments");
  }
  if constexpr (std::is_void_v<R>) {
    F(std::get<I>(*converted)...);
    return py::none();
  } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
    return py::reinterpret_borrow<py::object>(F(std::get<I>(*converted)...));
  } else {
    return py::cast(F(std::get<I>(*converted)...));
  }
}

template <auto F>
py::object call_body(const char* name, std::vector<py::object>& values) {
  using traits = callable_traits<decltype(F)>;
  using args = typename traits::args;
  return invoke<F, typename traits::result>(name, values, static_cast<args*>(nullptr),
                                            std::make_index_sequence<std::tuple_size_v<args>>());
}

}  // namespace detail

// The C++ body of a module function: how many parameters it takes, and its call with the
// values bound to the function's parameters.
struct FunctionBody {
  std::size_t arity;
  py::object (*call)(const char* name, std::vector<py::object>& values);
};

// The body made of the C++ function `F`: `shared::body<&check_device>`.
template <auto F>
inline constexpr FunctionBody body{
    std::tuple_size_v<typename detail::callable_traits<decltype(F)>::args>, &detail::call_body<F>};

// What a function's declaration may say beyond name, parameters, body and doc.
struct FunctionOptions {
  // Wrapped with the namespace's `csrf_exempt` when defined (the views terminals call).
  bool csrf_exempt = false;
  // Runs right after the function is bound, with the module being started, for the module
  // attributes the start-up sets between two definitions (so that a later definition sees
  // them as Python would).
  void (*then)(py::module_& m) = nullptr;
};

// The option of the views exempt from the cross-site request check.
constexpr FunctionOptions csrf_exempt() { return FunctionOptions{true, nullptr}; }
// The option of a function after whose definition `fn` runs.
constexpr FunctionOptions then(void (*fn)(py::module_& m)) { return FunctionOptions{false, fn}; }

// The arguments of a call made from C++: positional values, then keywords (name, value).
struct CallArguments {
  std::vector<py::object> positional;
  std::vector<std::pair<py::object, py::object>> keywords;
};

// The parameter list of a defined function, with its defaults.
struct CallBinder;

// The values of the function's parameters for `call`, bound as Python binds a call to the
// function's parameter list (defaults filled in; a wrong call raises TypeError).
std::vector<py::object> bind_call(const CallBinder& binder, const CallArguments& call);

// One function: its name, parameter text, body, docstring and options. A module's own
// functions are rows of the kind `Own` (shared/module_globals.hpp), each a global object
// defined beside its body; a row of this plain kind serves a helper that is no module
// function (the private steps of a class the start-up builds).
class FunctionRow {
 public:
  FunctionRow(NamespaceOf ns, const char* name, const char* params, FunctionBody body,
              const char* doc = nullptr, FunctionOptions options = {})
      : ns_(ns), name_(name), params_(params), doc_(doc), body_(body), options_(options) {}
  FunctionRow(const FunctionRow&) = delete;
  FunctionRow& operator=(const FunctionRow&) = delete;

  NamespaceOf ns() const { return ns_; }
  const char* name() const { return name_; }
  const char* params() const { return params_; }
  const char* doc() const { return doc_; }
  const FunctionBody& body() const { return body_; }
  const FunctionOptions& options() const { return options_; }

  // The binder of the parameter list when `fn` is the function the start-up defined from
  // this row (in the module object whose globals are read now, or in an earlier one); null
  // when it is anything else (a host or a test replaced the global).
  const CallBinder* binder_of(py::handle fn) const;

  // Makes the function object of this row for module `m`, reading the globals of the
  // row's namespace as they are in that module object while it runs. Raises ImportError
  // when the parameter text does not parse or the body does not take one argument per
  // parameter.
  py::object make_function(py::module_& m) const;

 private:
  friend void define_functions(py::module_& m, const std::vector<const FunctionRow*>& order);

  NamespaceOf ns_;
  const char* name_;
  const char* params_;
  const char* doc_;
  FunctionBody body_;
  FunctionOptions options_;
  // The function last defined from this row and its binder (both kept alive by the table
  // of defined functions), for a quick identity test at each call.
  mutable PyObject* defined_ = nullptr;
  mutable const CallBinder* binder_ = nullptr;
};

// Registers a module's own function row with its namespace; the rows of an `Own` kind do
// this when they are constructed (at load, before the start-up runs).
void register_row(const FunctionRow& row);

// Defines every row in `order`, binds it in its namespace and runs its `then`. The import
// fails, naming the function, when a row registered with the namespace is not in `order`,
// or when a name is listed twice.
void define_functions(py::module_& m, const std::vector<const FunctionRow*>& order);

// The rows registered with a namespace, in no particular order.
const std::vector<const FunctionRow*>& registered_rows(NamespaceOf ns);

}  // namespace shared
