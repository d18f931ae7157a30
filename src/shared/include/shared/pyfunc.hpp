// Module functions, each defined from one row: its name, its Python parameter text, its
// docstring and the C++ callable.
//
// The parameter text ("pin, Device=None, company_id=None", "dObj, /", "device, objset, **kw")
// is the whole signature: calls are bound to it as the interpreter binds a call to a Python
// definition (positional-only and keyword-only markers, defaults evaluated once when the
// function is defined, *args and **kwargs), and it becomes the function's text signature,
// so inspect.signature reads it back. The C++ callable takes one argument per parameter in
// the same order (a py::object, or any type pybind11 can convert the value to).
//
// Each function reads the globals of the module object it was defined for while it runs
// (see Namespace::Scope), as a Python function reads its own `__globals__`.
#pragma once

#include <pybind11/pybind11.h>

#include "shared/pyaccess.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace shared {

namespace py = pybind11;

// "name(params)\n--\n\n" followed by the description: the head from which the interpreter
// derives `__text_signature__`.
std::string make_docstring(const char* name, const char* params, const char* doc);

namespace detail {

// Parameter and return types of a function pointer or a lambda.
template <typename T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};

template <typename T>
using arg_value_t = std::decay_t<T>;

// Converts the bound values to the callable's parameter types, then calls it. A value of
// the wrong type is a TypeError naming the function, as pybind11 reports it.
template <typename F, typename R, typename... A, std::size_t... I>
py::object invoke(const F& f, const char* name, std::vector<py::object>& values,
                  std::tuple<A...>*, std::index_sequence<I...>) {
  std::optional<std::tuple<arg_value_t<A>...>> converted;
  try {
    converted.emplace(py::cast<arg_value_t<A>>(values[I])...);
  } catch (const py::cast_error&) {
    raise(PyExc_TypeError, std::string(name) + "(): incompatible function arguments");
  }
  if constexpr (std::is_void_v<R>) {
    f(std::get<I>(*converted)...);
    return py::none();
  } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
    return py::reinterpret_borrow<py::object>(f(std::get<I>(*converted)...));
  } else {
    return py::cast(f(std::get<I>(*converted)...));
  }
}

}  // namespace detail

// What a row may say about its function beyond name, parameters, doc and body.
struct FunctionOptions {
  // Wrapped with the namespace's `csrf_exempt` when defined (the views terminals call).
  bool csrf_exempt = false;
  // Runs right after the function is bound, for the module attributes the start-up sets
  // between two definitions (so that a later definition sees them as Python would).
  std::function<void()> then;
};

// The option of the views exempt from the cross-site request check.
inline FunctionOptions csrf_exempt() {
  FunctionOptions o;
  o.csrf_exempt = true;
  return o;
}

// The option of a function after whose definition `fn` runs.
inline FunctionOptions then(std::function<void()> fn) {
  FunctionOptions o;
  o.then = std::move(fn);
  return o;
}

// One module function: the row a source file registers.
struct FunctionRow {
  const char* name;
  const char* params;
  const char* doc;  // nullptr: no description
  std::size_t arity;
  std::function<py::object(std::vector<py::object>&)> call;
  FunctionOptions options;
};

// The rows of one module's functions, filled by the register_<group> function of each
// source file and then defined by the module's start-up in its fixed order.
class FunctionRows {
 public:
  template <typename F>
  void def(const char* name, const char* params, const char* doc, F f, FunctionOptions options = {}) {
    using traits = detail::callable_traits<std::decay_t<F>>;
    using args = typename traits::args;
    constexpr std::size_t arity = std::tuple_size_v<args>;
    add(FunctionRow{name, params, doc, arity,
                    [f = std::move(f), name](std::vector<py::object>& values) {
                      return detail::invoke<F, typename traits::result>(
                          f, name, values, static_cast<args*>(nullptr), std::make_index_sequence<arity>());
                    },
                    std::move(options)});
  }

  const FunctionRow* find(const std::string& name) const;
  const std::vector<FunctionRow>& rows() const { return rows_; }

 private:
  void add(FunctionRow row);
  std::vector<FunctionRow> rows_;
};

// Makes the function object of a row for module `m`, reading the globals of `ns` as they
// are in that module object while it runs. Raises ImportError when the callable does not
// take one argument per parameter.
py::object make_function(py::module_& m, const Namespace& ns, const FunctionRow& row);

// Defines every row in `order` (name by name), binds it in the namespace and runs the
// row's `then`. The import fails, naming the function, when a name of `order` has no row
// or when a row's name is not in `order`.
void define_functions(py::module_& m, const Namespace& ns, const FunctionRows& rows,
                      const std::vector<const char*>& order);

// True when `fn` is the function the start-up defined under `name` in the module object
// whose globals `ns` reads now, i.e. the name was not replaced since (a fast path may then
// call the C++ code directly).
bool is_defined_function(const Namespace& ns, const char* name, py::handle fn);

// The arguments of a call made from C++: positional values, then keywords (name, value).
struct CallArguments {
  std::vector<py::object> positional;
  std::vector<std::pair<py::object, py::object>> keywords;
};

// The parameter list of a defined function, with its defaults.
struct CallBinder;

// The binder of `fn` when it is the function the start-up defined under `name` (as
// is_defined_function), else null.
const CallBinder* own_function_binder(const Namespace& ns, const char* name, py::handle fn);

// The values of the function's parameters for `call`, bound as Python binds a call to the
// function's parameter list (defaults filled in; a wrong call raises TypeError).
std::vector<py::object> bind_call(const CallBinder& binder, const CallArguments& call);

}  // namespace shared
