#include "shared/pyfunc.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>

#include "shared/parameters.hpp"
#include "shared/pyaccess.hpp"

namespace shared {

std::string make_docstring(const char* name, const char* params, const char* doc) {
  std::string out = std::string(name) + "(" + params + ")\n--\n\n";
  if (doc) out += doc;
  return out;
}

void FunctionRows::add(FunctionRow row) { rows_.push_back(std::move(row)); }

const FunctionRow* FunctionRows::find(const std::string& name) const {
  for (const FunctionRow& row : rows_) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

namespace {

using Kind = Parameter::Kind;

// A function's parameters with their default values, evaluated once at definition.
struct Binder {
  std::string name;
  std::vector<Parameter> params;
  std::vector<py::object> defaults;  // null where a parameter has none
  std::size_t positional = 0;        // leading positional-only and positional-or-keyword
  int var_positional = -1;
  int var_keyword = -1;

  [[noreturn]] void fail(const std::string& message) const {
    raise(PyExc_TypeError, name + "() " + message);
  }

  // The values of the parameters for one call, bound as the interpreter binds a call to a
  // Python definition with the same parameter list.
  std::vector<py::object> bind(const py::args& args, const py::kwargs& kwargs) const {
    std::vector<py::object> values(params.size());
    const std::size_t given = args.size();
    for (std::size_t i = 0; i < given && i < positional; ++i) values[i] = args[i];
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
    for (auto item : kwargs) {
      std::string key = py::str(item.first);
      int index = -1;
      bool positional_only = false;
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
        if (values[index]) fail("got multiple values for argument '" + key + "'");
        values[index] = py::reinterpret_borrow<py::object>(item.second);
      } else if (var_keyword >= 0) {
        extra[item.first] = item.second;
      } else if (positional_only) {
        fail("got some positional-only arguments passed as keyword arguments: '" + key + "'");
      } else {
        fail("got an unexpected keyword argument '" + key + "'");
      }
    }
    if (var_keyword >= 0) values[var_keyword] = std::move(extra);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (values[i]) continue;
      if (defaults[i]) {
        values[i] = defaults[i];
        continue;
      }
      fail(std::string("missing 1 required ") +
           (params[i].kind == Kind::keyword_only ? "keyword-only" : "positional") + " argument: '" +
           params[i].name + "'");
    }
    return values;
  }
};

std::shared_ptr<const Binder> make_binder(const FunctionRow& row) {
  auto parsed = parse_parameters(row.params);
  if (!parsed) {
    raise(PyExc_ImportError, std::string("function '") + row.name + "' has an invalid parameter list");
  }
  if (parsed->size() != row.arity) {
    raise(PyExc_ImportError, std::string("function '") + row.name + "' takes " +
                                 std::to_string(row.arity) + " arguments in C++ but lists " +
                                 std::to_string(parsed->size()) + " parameters");
  }
  auto binder = std::make_shared<Binder>();
  binder->name = row.name;
  binder->params = std::move(*parsed);
  py::object eval = builtin("eval");
  for (std::size_t i = 0; i < binder->params.size(); ++i) {
    const Parameter& p = binder->params[i];
    if (p.kind == Kind::positional_only || p.kind == Kind::positional_or_keyword) binder->positional = i + 1;
    if (p.kind == Kind::var_positional) binder->var_positional = static_cast<int>(i);
    if (p.kind == Kind::var_keyword) binder->var_keyword = static_cast<int>(i);
    py::object value;
    if (p.default_text) {
      py::dict scope;
      scope["__builtins__"] = import("builtins");
      value = eval(*p.default_text, scope);
    }
    binder->defaults.push_back(std::move(value));
  }
  return binder;
}

}  // namespace

py::object make_function(py::module_& m, const Namespace& ns, const FunctionRow& row) {
  std::shared_ptr<const Binder> binder = make_binder(row);
  py::options options;
  options.disable_function_signatures();
  std::string docstring = make_docstring(row.name, row.params, row.doc);
  const Namespace* owner = &ns;
  py::object globals = m.attr("__dict__");
  auto call = row.call;
  py::cpp_function fn(
      [binder, owner, globals, call](py::args args, py::kwargs kwargs) -> py::object {
        Namespace::Scope scope(*owner, globals.ptr());
        std::vector<py::object> values = binder->bind(args, kwargs);
        return call(values);
      },
      py::name(row.name), py::scope(m), py::sibling(py::none()), py::doc(docstring.c_str()));
  return std::move(fn);
}

namespace {
// The functions each start-up defined, by module dict and name. Module dicts live for the
// process (the namespace keeps them), so the keys stay valid; a re-import has a new dict.
std::map<std::pair<PyObject*, std::string>, py::object>& defined_functions() {
  static auto* table = new std::map<std::pair<PyObject*, std::string>, py::object>();
  return *table;
}
}  // namespace

bool is_defined_function(const Namespace& ns, const char* name, py::handle fn) {
  auto it = defined_functions().find({ns.dict().ptr(), name});
  return it != defined_functions().end() && it->second.ptr() == fn.ptr();
}

void define_functions(py::module_& m, const Namespace& ns, const FunctionRows& rows,
                      const std::vector<Slot>& order,
                      const std::function<void(const char*)>& after) {
  std::set<std::string> reserved;
  for (const Slot& slot : order) reserved.insert(slot.name);
  for (const FunctionRow& row : rows.rows()) {
    if (!reserved.count(row.name)) {
      raise(PyExc_ImportError, std::string("function '") + row.name + "' is defined but not reserved in the start-up order");
    }
  }
  for (const Slot& slot : order) {
    if (const FunctionRow* row = rows.find(slot.name)) {
      py::object fn = make_function(m, ns, *row);
      if (slot.csrf_exempt) fn = ns.get("csrf_exempt")(fn);
      ns.bind(slot.name, fn);
      defined_functions()[{ns.dict().ptr(), slot.name}] = fn;
    } else {
      raise(PyExc_ImportError, std::string("reserved function '") + slot.name + "' has no definition");
    }
    if (after) after(slot.name);
  }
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
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "unknown C++ exception during module start-up");
  }
  return -1;
}

}  // namespace shared
