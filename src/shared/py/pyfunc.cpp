/*
 * Turns declared function rows into Python callables of a module. Each row's parameter text is
 * parsed into a CallBinder, whose default values are evaluated once. Each call's positional and
 * keyword arguments are bound to it with Python's rules before the row's C++ body runs.
 * define_functions checks that the start-up order lists every declared row of the module exactly
 * once, then defines, binds and records the functions in that order. The record lets binder_of
 * recognise a module global as the function that start-up defined, even after a re-import.
 */
#include "shared/pyfunc.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>

#include "shared/parameters.hpp"
#include "shared/pyaccess.hpp"

namespace shared {

// The "name(params)" line followed by "--" and a blank line is the form CPython reads as
// __text_signature__, so inspect.signature reports the declared parameters. A null doc leaves only
// that header.
std::string make_docstring(const char* name, const char* params, const char* doc) {
  std::string out = std::string(name) + "(" + params + ")\n--\n\n";
  if (doc) out += doc;
  return out;
}

using Kind = Parameter::Kind;

// A function's parameters with their default values, evaluated once at definition.
struct CallBinder {
  std::string name;
  std::vector<Parameter> params;
  std::vector<py::object> defaults;  // null where a parameter has none
  // For example, (a, b=2, *rest, c, **kw) gives 2.
  std::size_t positional = 0;        // leading positional-only and positional-or-keyword
  // Indexes into params of the *args and **kwargs parameters, or -1 when the list has none.
  int var_positional = -1;
  int var_keyword = -1;

  // Prefixes the function name so messages read like the interpreter's own, for example "f() got
  // an unexpected keyword argument 'x'".
  [[noreturn]] void fail(const std::string& message) const {
    raise(PyExc_TypeError, name + "() " + message);
  }

  // The values of the parameters for one call, bound as the interpreter binds a call to a
  // Python definition with the same parameter list.
  std::vector<py::object> bind(const CallArguments& call) const {
    // Example for (a, b=2, *rest, c, **kw) called as f(1, 2, 3, c=4, d=5): a=1, b=2, rest=(3,),
    // c=4 by name and kw={'d': 5}. Leaving out c fails as a missing keyword-only argument.
    const std::vector<py::object>& args = call.positional;
    // Null entries mark parameters not given yet; the later steps rely on them to detect
    // duplicates and missing values.
    std::vector<py::object> values(params.size());
    const std::size_t given = args.size();
    for (std::size_t i = 0; i < given && i < positional; ++i) values[i] = args[i];
    // Surplus positionals go into *args or fail. Without surplus, *args is still bound to an empty
    // tuple.
    if (given > positional) {
      if (var_positional < 0) {
        fail("takes " + std::to_string(positional) + " positional argument" +
             (positional == 1 ? "" : "s") + " but " + std::to_string(given) +
             (given == 1 ? " was" : " were") + " given");
      }
      py::tuple rest(given - positional);
      for (std::size_t i = positional; i < given; ++i) rest[i - positional] = args[i];
      values[var_positional] = std::move(rest);
    } else if (var_positional >= 0) {
      values[var_positional] = py::tuple();
    }
    py::dict extra;
    for (const auto& [key_object, value] : call.keywords) {
      std::string key = py::str(key_object);
      int index = -1;
      bool positional_only = false;
      // Only the first parameter with the key's name is considered. A key naming the *args or
      // **kwargs parameter itself matches neither kind and is treated as unknown.
      for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].name != key) continue;
        if (params[i].kind == Kind::positional_or_keyword || params[i].kind == Kind::keyword_only) {
          index = static_cast<int>(i);
        } else if (params[i].kind == Kind::positional_only) {
          positional_only = true;
        }
        break;
      }
      if (index >= 0) {
        // A keyword for a parameter already filled by position is the "multiple values" error.
        if (values[index]) fail("got multiple values for argument '" + key + "'");
        values[index] = value;
      } else if (var_keyword >= 0) {
        extra[key_object] = value;
      } else if (positional_only) {
        fail("got some positional-only arguments passed as keyword arguments: '" + key + "'");
      } else {
        fail("got an unexpected keyword argument '" + key + "'");
      }
    }
    if (var_keyword >= 0) values[var_keyword] = std::move(extra);
    // Remaining gaps take the default evaluated at definition, and every call shares that same
    // default object, as in Python.
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (values[i]) continue;
      if (defaults[i]) {
        values[i] = defaults[i];
        continue;
      }
      // Only the first missing parameter is reported.
      fail(std::string("missing 1 required ") +
           (params[i].kind == Kind::keyword_only ? "keyword-only" : "positional") + " argument: '" +
           params[i].name + "'");
    }
    return values;
  }

  // Copies pybind11's args and kwargs into a CallArguments that holds new references, then binds
  // as above.
  std::vector<py::object> bind(const py::args& args, const py::kwargs& kwargs) const {
    CallArguments call;
    call.positional.reserve(args.size());
    for (py::handle a : args) call.positional.push_back(py::reinterpret_borrow<py::object>(a));
    for (auto item : kwargs) {
      call.keywords.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                                 py::reinterpret_borrow<py::object>(item.second));
    }
    return bind(call);
  }
};

namespace {

// Fails the import when the parameter text does not parse or its count differs from the C++ body's
// arity, so each call gives the body one value per argument.
std::shared_ptr<const CallBinder> make_binder(const FunctionRow& row) {
  auto parsed = parse_parameters(row.params());
  if (!parsed) {
    raise(PyExc_ImportError, std::string("function '") + row.name() + "' has an invalid parameter list");
  }
  if (parsed->size() != row.body().arity) {
    raise(PyExc_ImportError, std::string("function '") + row.name() + "' takes " +
                                 std::to_string(row.body().arity) + " arguments in C++ but lists " +
                                 std::to_string(parsed->size()) + " parameters");
  }
  auto binder = std::make_shared<CallBinder>();
  binder->name = row.name();
  binder->params = std::move(*parsed);
  py::object eval = builtin("eval");
  for (std::size_t i = 0; i < binder->params.size(); ++i) {
    const Parameter& p = binder->params[i];
    // Positional parameters come first in a valid list, so the last one seen sets the count.
    if (p.kind == Kind::positional_only || p.kind == Kind::positional_or_keyword) binder->positional = i + 1;
    if (p.kind == Kind::var_positional) binder->var_positional = static_cast<int>(i);
    if (p.kind == Kind::var_keyword) binder->var_keyword = static_cast<int>(i);
    py::object value;
    if (p.default_text) {
      // Each default is evaluated in a fresh scope that holds only builtins, so default text can
      // use literals and builtin names but not the module's globals.
      py::dict scope;
      scope["__builtins__"] = import("builtins");
      value = eval(*p.default_text, scope);
    }
    binder->defaults.push_back(std::move(value));
  }
  return binder;
}

}  // namespace

namespace {

py::object make_function(py::module_& m, const FunctionRow& row, std::shared_ptr<const CallBinder> binder) {
  py::options options;
  // Keeps pybind11 from prepending its own generated signature, which would hide the header that
  // make_docstring builds.
  options.disable_function_signatures();
  std::string docstring = make_docstring(row.name(), row.params(), row.doc());
  // The lambda keeps raw pointers to the namespace and the row, so both must outlive the function.
  const Namespace* owner = &row.ns()();
  py::object globals = m.attr("__dict__");
  const FunctionRow* source = &row;
  py::cpp_function fn(
      [binder, owner, globals, source](py::args args, py::kwargs kwargs) -> py::object {
        // Opens a scope so that, during the body, the namespace resolves this module's dict. A
        // function of an earlier module object thus sees its own globals rather than those of the
        // latest import.
        Namespace::Scope scope(*owner, globals.ptr());
        std::vector<py::object> values = binder->bind(args, kwargs);
        return source->body().call(source->name(), values);
      },
      py::name(row.name()), py::scope(m), py::sibling(py::none()), py::doc(docstring.c_str()));
  return std::move(fn);
}

}  // namespace

// Builds a fresh binder each time. Unlike define_functions, it records nothing, so binder_of does
// not recognise the result.
py::object FunctionRow::make_function(py::module_& m) const {
  return shared::make_function(m, *this, make_binder(*this));
}

namespace {
// The functions each start-up defined, by module dict and name, with the binder of their
// parameter list. Module dicts live for the process (the namespace keeps them), so the keys
// stay valid; a re-import has a new dict.
struct DefinedFunction {
  py::object fn;
  std::shared_ptr<const CallBinder> binder;
};
std::map<std::pair<PyObject*, std::string>, DefinedFunction>& defined_functions() {
  static auto* table = new std::map<std::pair<PyObject*, std::string>, DefinedFunction>();
  return *table;
}
}  // namespace

const CallBinder* FunctionRow::binder_of(py::handle fn) const {
  // Fast path: the function that the latest start-up defined for this row.
  if (fn.ptr() == defined_) return binder_;
  // A function defined for an earlier module object (a module imported again).
  auto it = defined_functions().find({ns_().dict().ptr(), name_});
  if (it == defined_functions().end() || it->second.fn.ptr() != fn.ptr()) return nullptr;
  return it->second.binder.get();
}

std::vector<py::object> bind_call(const CallBinder& binder, const CallArguments& call) {
  return binder.bind(call);
}

namespace {

// Never freed, so the registry is never destroyed during static destruction.
std::map<NamespaceOf, std::vector<const FunctionRow*>>& row_registry() {
  static auto* rows = new std::map<NamespaceOf, std::vector<const FunctionRow*>>();
  return *rows;
}

}  // namespace

// Rows are kept per namespace in registration order; a row registered twice appears twice.
void register_row(const FunctionRow& row) { row_registry()[row.ns()].push_back(&row); }

// operator[] creates an empty list for an unknown namespace, so the returned reference always
// refers to a list.
const std::vector<const FunctionRow*>& registered_rows(NamespaceOf ns) { return row_registry()[ns]; }

void define_functions(py::module_& m, const std::vector<const FunctionRow*>& order) {
  std::set<const FunctionRow*> listed;
  std::set<std::string> names;
  for (const FunctionRow* row : order) {
    // Rejects the same row twice and two rows with the same name, since the second would overwrite
    // the first one's global.
    if (!listed.insert(row).second || !names.insert(row->name()).second) {
      raise(PyExc_ImportError,
            std::string("function '") + row->name() + "' is listed twice in the start-up order");
    }
  }
  // Every row of one order belongs to one module: the first row's.
  if (!order.empty()) {
    // Every declared row of the first row's namespace must appear in the order; rows of other
    // namespaces are not checked here.
    for (const FunctionRow* declared : registered_rows(order.front()->ns())) {
      if (!listed.count(declared)) {
        raise(PyExc_ImportError,
              std::string("function '") + declared->name() + "' is declared but not in the start-up order");
      }
    }
  }
  for (const FunctionRow* row : order) {
    const Namespace& ns = row->ns()();
    std::shared_ptr<const CallBinder> binder = make_binder(*row);
    py::object fn = make_function(m, *row, binder);
    // csrf_exempt is looked up in the module's globals, and its result replaces the function
    // before binding.
    if (row->options().csrf_exempt) fn = ns.get(global_names::csrf_exempt)(fn);
    ns.bind(row->name(), fn);
    // Recorded under the module's current dict, so binder_of can still match this object after a
    // re-import updates the row's fast-path fields.
    DefinedFunction& entry = defined_functions()[{ns.dict().ptr(), row->name()}];
    entry = DefinedFunction{fn, std::move(binder)};
    // The row's fields point into the table entry, which std::map keeps at a stable address.
    row->defined_ = entry.fn.ptr();
    row->binder_ = entry.binder.get();
    // The row's callback runs right after its own function is bound, before any later row is
    // defined.
    if (row->options().then) row->options().then(m);
  }
}

}  // namespace shared
