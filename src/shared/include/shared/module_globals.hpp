// The globals a module's code reads, as C++ names.
//
// Host names (helpers, models, constants, standard modules) are listed once, in the
// module's host_names.hpp; the module's own functions are declared once each, beside their
// bodies, in the header of the source file that defines them. Every such name is looked up
// in the module's namespace at each use, as a Python function looks up its globals, so a
// host or a test that replaces it changes what the code calls.
//
//   host::saveCmd(device.attr("pk"), text);          // a host function, called
//   host::TerminalCommand.attr("objects")            // a model, an attribute of it
//   host::datetime.get()                             // the value itself
//   own::checkAndSave(device);                       // one of the module's own functions
//
// At the end of its start-up a module checks that every host name its code reads is bound
// (check_names), so a misspelt name fails the import and names itself.
#pragma once

#include <pybind11/pybind11.h>

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"

#include <type_traits>
#include <utility>
#include <vector>

namespace shared {

namespace py = pybind11;

// When the start-up binds a host name: always, or only in multi-company mode (the settings
// have CLOUD_VERSION).
enum class Bound { always, multi_company_only };

// A host name the code of the module with namespace `ns` reads; recorded for check_names.
struct HostName {
  NamespaceOf ns;
  const char* name;
  Bound bound;
};
void register_host_name(const HostName& name);

// Checks, at the end of a module's start-up, that every host name its code reads is bound
// in the namespace (those of multi-company mode only in that mode) and that every own
// function was defined. Raises ImportError naming the first name that is not.
void check_names(NamespaceOf ns);

// One host global of the module whose namespace `Ns` gives.
template <NamespaceOf Ns>
class Global {
 public:
  explicit Global(const char* name, Bound bound = Bound::always) : name_(name) {
    register_host_name(HostName{Ns, name, bound});
  }

  const char* name() const { return name_; }

  // The value the global holds now; a missing name raises NameError as Python does.
  py::object get() const { return Ns().get(name_); }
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

// A host name taken as `from module import name` when it is used, never at load: the
// module loads on first use, and a host that lacks the name still loads ours (a missing
// name is an ImportError naming it, at the call).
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

// The keywords of a dict, passed on to an own function as Python's `f(..., **kw)` passes
// them: own::getEmployee(pin, shared::keywords(kw)).
struct Keywords {
  py::dict dict;
};
inline Keywords keywords(py::dict dict) { return Keywords{std::move(dict)}; }

namespace detail {

// Collects the arguments of a C++ call: values as positional arguments, py::arg keywords by
// name and the items of a Keywords.
template <typename T>
void collect(CallArguments& call, T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, py::arg_v>) {
    call.keywords.emplace_back(py::str(value.name), value.value);
  } else if constexpr (std::is_same_v<V, Keywords>) {
    for (auto item : value.dict) {
      call.keywords.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                                 py::reinterpret_borrow<py::object>(item.second));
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

// One of the module's own functions as its global holds it at one moment: the function the
// start-up defined (a call goes straight to the C++ body, the arguments bound to the row's
// parameters as Python binds them, defaults from the row), or whatever a host or a test put
// in its place (a call goes through it, with the same arguments).
class OwnCall {
 public:
  OwnCall(const FunctionRow& row, py::object fn)
      : row_(&row), fn_(std::move(fn)), binder_(row.binder_of(fn_)) {}

  // Whether the global holds the function the start-up defined.
  bool is_own() const { return binder_ != nullptr; }

  template <typename... Args>
  py::object operator()(Args&&... args) const {
    CallArguments call;
    (detail::collect(call, std::forward<Args>(args)), ...);
    return run(call);
  }

 private:
  py::object run(const CallArguments& call) const;

  const FunctionRow* row_;
  py::object fn_;
  const CallBinder* binder_;
};

// A module's own function, declared once beside its body and registered with the module's
// namespace `Ns`; the start-up defines it from this row. A call `own::X(...)` reads the
// global now (see OwnCall); a caller that calls it for every line of an upload reads it
// once with `own::X.now()` and calls that.
template <NamespaceOf Ns>
class Own : public FunctionRow {
 public:
  Own(const char* name, const char* params, FunctionBody body, const char* doc = nullptr,
      FunctionOptions options = {})
      : FunctionRow(Ns, name, params, body, doc, options) {
    register_row(*this);
  }

  OwnCall now() const { return OwnCall(*this, Ns().get(name())); }

  template <typename... Args>
  py::object operator()(Args&&... args) const {
    return now()(std::forward<Args>(args)...);
  }
};

}  // namespace shared

// What every file of a module shares, declared inside the module's namespace: `py`, the
// module's namespace `ns()` (defined by QUILLO_MODULE), and the kinds of names its code
// reads: `Global` (a host name, host_names.hpp) and `Own` (one of its own functions).
#define QUILLO_MODULE_NAMES        \
  namespace py = pybind11;         \
  shared::Namespace& ns();         \
  using Global = shared::Global<&ns>; \
  using Own = shared::Own<&ns>;
