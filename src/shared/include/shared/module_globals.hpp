// The globals a module's code reads, as C++ names.
//
// Each module lists the host names and the names of its own functions that its code uses,
// once, in its host_names.hpp. A name is looked up in the module's namespace at every use,
// as a Python function looks up its globals, so a host or a test that replaces it changes
// what the code calls; a misspelt name fails the build rather than the call.
//
//   host::saveCmd(device.attr("pk"), text);          // a host function, called
//   host::TerminalCommand.attr("objects")            // a model, an attribute of it
//   host::datetime.get()                             // the value itself
//   own::checkAndSave(device);                       // the module's own function
#pragma once

#include <pybind11/pybind11.h>

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace shared {

namespace py = pybind11;

// The accessor of a module's namespace (each module's `ns()`).
using NamespaceOf = Namespace& (*)();

// One global of the module whose namespace `Ns` gives.
template <NamespaceOf Ns>
class Global {
 public:
  constexpr explicit Global(const char* name) : name_(name) {}

  const char* name() const { return name_; }

  // The value the global holds now; a missing name raises NameError as Python does.
  py::object get() const { return Ns().get(name_); }
  bool bound() const { return Ns().has(name_); }
  void bind(py::handle value) const { Ns().bind(name_, value); }

  // An attribute of the value (a model's manager, a module's function, a constant).
  py::object attr(const char* attribute) const { return get().attr(attribute); }

  // A call of the value as Python calls it: positional values and py::arg keywords.
  template <typename... Args>
  py::object operator()(Args&&... args) const {
    return get()(std::forward<Args>(args)...);
  }

 private:
  const char* name_;
};

// An argument of a call of an own function from C++ (see each module's `own::` calls): any
// value, held as the Python object the function receives.
class Arg : public py::object {
 public:
  Arg(py::handle value) : py::object(py::reinterpret_borrow<py::object>(value)) {}  // NOLINT: implicit
  Arg(const py::object& value) : py::object(value) {}                             // NOLINT: implicit
  Arg(py::object&& value) : py::object(std::move(value)) {}                       // NOLINT: implicit
  template <typename Policy>
  Arg(const py::detail::accessor<Policy>& value) : py::object(value) {}  // NOLINT: implicit
  Arg(const char* text) : py::object(py::str(text)) {}                   // NOLINT: implicit
  Arg(long number) : py::object(py::int_(number)) {}                     // NOLINT: implicit
  Arg(int number) : py::object(py::int_(number)) {}                      // NOLINT: implicit
};

// A host module imported when it is used; the start-up binds it to no name.
class HostModule {
 public:
  constexpr explicit HostModule(const char* module) : module_(module) {}

  py::module_ get() const { return import(module_); }
  // An attribute of the module, read now (AttributeError when it is missing).
  py::object attr(const char* attribute) const { return get().attr(attribute); }

 private:
  const char* module_;
};

// A host name taken as `from module import name` when it is used: the module loads on
// first use and a missing name is an ImportError naming it.
class Imported {
 public:
  constexpr Imported(const char* module, const char* name) : module_(module), name_(name) {}

  py::object get() const { return import_from(module_, name_); }
  py::object attr(const char* attribute) const { return get().attr(attribute); }

  template <typename... Args>
  py::object operator()(Args&&... args) const {
    return get()(std::forward<Args>(args)...);
  }

 private:
  const char* module_;
  const char* name_;
};

namespace detail {

// Collects the arguments of a C++ call: values as positional arguments, py::arg keywords
// by name, and the unpacked `*args` and `**kwargs` of pybind11 as Python unpacks them.
template <typename T>
void collect(CallArguments& call, T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, py::arg_v>) {
    call.keywords.emplace_back(py::str(value.name), value.value);
  } else if constexpr (std::is_same_v<V, py::detail::kwargs_proxy>) {
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      call.keywords.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                                 py::reinterpret_borrow<py::object>(item.second));
    }
  } else if constexpr (std::is_same_v<V, py::detail::args_proxy>) {
    for (py::handle item : py::reinterpret_borrow<py::object>(value)) {
      call.positional.push_back(py::reinterpret_borrow<py::object>(item));
    }
  } else if constexpr (std::is_base_of_v<py::handle, V>) {
    call.positional.push_back(py::reinterpret_borrow<py::object>(value));
  } else if constexpr (std::is_convertible_v<T, py::object>) {
    call.positional.push_back(py::object(std::forward<T>(value)));  // an attribute or item accessor
  } else {
    call.positional.push_back(py::cast(std::forward<T>(value)));
  }
}

}  // namespace detail

// One of the module's own functions, `Body` being the C++ body its row defines. A call from
// C++ goes straight to the body while the module's global still holds the function the
// start-up defined (the arguments bound to its parameter list as Python would bind them,
// defaults included), and through the global, as Python would call it, once a host or a
// test has replaced it.
template <NamespaceOf Ns, auto Body>
class OwnFunction : public Global<Ns> {
 public:
  using Global<Ns>::Global;

  // True when `fn` (the global's value now) is the function the start-up defined.
  bool is_own(py::handle fn) const { return is_defined_function(Ns(), this->name(), fn); }
  bool is_own() const { return is_own(this->get()); }
  // The global's value when a host or a test has replaced the function, else null (the
  // start-up's own function is still there).
  py::object replaced() const {
    py::object fn = this->get();
    return is_own(fn) ? py::object() : fn;
  }

  template <typename... Args>
  py::object operator()(Args&&... args) const {
    py::object current = this->get();
    const CallBinder* binder = own_function_binder(Ns(), this->name(), current);
    if (!binder) return current(std::forward<Args>(args)...);
    CallArguments call;
    (detail::collect(call, std::forward<Args>(args)), ...);
    std::vector<py::object> values = bind_call(*binder, call);
    using traits = detail::callable_traits<decltype(Body)>;
    using params = typename traits::args;
    constexpr std::size_t arity = std::tuple_size_v<params>;
    if (values.size() != arity) {
      raise(PyExc_RuntimeError, std::string(this->name()) + ": the C++ body does not take its row's parameters");
    }
    return detail::invoke<decltype(Body), typename traits::result>(
        Body, this->name(), values, static_cast<params*>(nullptr), std::make_index_sequence<arity>());
  }
};

}  // namespace shared
