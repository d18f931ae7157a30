/*
 * Gives C++ module code Python-like access to its module globals and to the interpreter. Namespace
 * resolves names in the dict of the innermost Scope opened for it on the calling thread, or else
 * in the dict that attach stored, with reads falling back to builtins. Interpreter calls that
 * report failure with a null or negative result become py::error_already_set, and raise and
 * current_exception translate between C++ exceptions and Python's error indicator. ConsoleBudget
 * caps console output per kind while the outermost budget of a thread is open. The settings,
 * cache, codec and response helpers reach the module's settings and cache globals by name.
 */
#include "shared/pyaccess.hpp"

#include "shared/text.hpp"


#include <new>
#include <stdexcept>
#include <string>

namespace shared {

// ---------------------------------------------------------------------------------------
// Namespace

namespace {
// The innermost function scope of the calling thread.
thread_local const Namespace::Scope* t_innermost = nullptr;
}  // namespace

// Scopes form a per-thread stack: each new scope remembers the previous innermost one and takes
// its place, so scopes must end in reverse order of creation, which automatic lifetime gives.
Namespace::Scope::Scope(const Namespace& ns, PyObject* dict) : ns_(&ns), dict_(dict), outer_(t_innermost) {
  t_innermost = this;
}

// Restores the scope that was innermost before this one.
Namespace::Scope::~Scope() { t_innermost = outer_; }

void Namespace::attach(py::module_ module) {
  py::object dict = module.attr("__dict__");
  // release gives up the py::object's ownership without a decref, so the stored raw pointer keeps
  // one reference that is never returned.
  dict_ = dict.release().ptr();  // kept for the process, as the interpreter keeps modules
}

// Walks outward from the innermost scope and takes the first one opened for this namespace,
// skipping scopes of other namespaces. With none, the attached dict is used.
PyObject* Namespace::current() const {
  for (const Scope* s = t_innermost; s; s = s->outer_) {
    if (s->ns_ == this) return s->dict_;
  }
  return dict_;
}

py::dict Namespace::dict() const { return py::reinterpret_borrow<py::dict>(current()); }

// Looks in the current dict first and then in builtins, as a Python global look-up does. A name
// found in neither raises NameError.
py::object Namespace::get(const char* name) const {
  PyObject* value = PyDict_GetItemString(current(), name);  // borrowed
  if (value) return py::reinterpret_borrow<py::object>(value);
  py::module_ builtins = py::module_::import("builtins");
  if (py::hasattr(builtins, name)) return builtins.attr(name);
  raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

// Unlike get, only the current dict counts, so a builtin name is not reported as bound.
bool Namespace::has(const char* name) const { return PyDict_GetItemString(current(), name) != nullptr; }

// Writes into the current dict, so during a function's scope the binding goes to that call's
// module dict.
void Namespace::bind(const char* name, py::handle value) const {
  if (PyDict_SetItemString(current(), name, value.ptr()) != 0) throw py::error_already_set();
}

void Namespace::import_as(const char* module, const char* as) const {
  bind(as, py::module_::import(module));
}

// Binds each name under its alias, as `from module import name as alias` does. An alias equal to
// the name gives the plain form.
void Namespace::from_import(const char* module,
                            std::initializer_list<std::pair<const char*, const char*>> names) const {
  py::module_ mod = py::module_::import(module);
  for (const auto& [name, alias] : names) {
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
      // A missing attribute may be a submodule not yet loaded, which `from m import x`
      // imports; any other failure of the attribute's look-up is the import's failure.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      std::string sub = std::string(module) + "." + name;
      // For module "a" and name "b" this imports "a.b". The new reference it returns is stolen
      // into the binding below.
      value = PyImport_ImportModule(sub.c_str());
      if (!value) {
        // The submodule's own import error is dropped and replaced by the usual "cannot import
        // name" ImportError.
        PyErr_Clear();
        raise(PyExc_ImportError,
              std::string("cannot import name '") + name + "' from '" + module + "'");
      }
    }
    bind(alias, py::reinterpret_steal<py::object>(value));
  }
}

void Namespace::star_import(const char* module) const {
  py::module_ mod = py::module_::import(module);
  // With __all__, exactly the listed names are bound, underscore names included. Without it, every
  // name in the module dict that does not start with '_' is bound.
  if (py::hasattr(mod, "__all__")) {
    for (py::handle name : mod.attr("__all__")) {
      bind(py::str(name).cast<std::string>().c_str(), mod.attr(name));
    }
    return;
  }
  py::dict source = mod.attr("__dict__");
  for (auto item : source) {
    std::string name = py::str(item.first);
    if (!name.empty() && name[0] != '_') bind(name.c_str(), item.second);
  }
}

// ---------------------------------------------------------------------------------------
// Interpreter facilities

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::module_ import(const char* module) { return py::module_::import(module); }

py::object import_from(const char* module, const char* name) {
  py::module_ mod = import(module);
  // Only an existing attribute counts; unlike from_import, no submodule import is tried.
  if (!py::hasattr(mod, name)) {
    raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
  }
  return mod.attr(name);
}

bool hasattr(py::handle obj, const char* name) { return py::hasattr(obj, name); }

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
  return py::getattr(obj, name, fallback);
}

// PyObject_IsTrue gives -1 on error, which becomes a C++ exception carrying the pending Python
// error. Otherwise 1 means true and 0 false.
bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Same as int(obj): a float is truncated and text is parsed, and a failure raises the
// interpreter's own error.
py::object to_int(py::handle obj) {
  PyObject* r = PyNumber_Long(obj.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Same as str(obj).
py::str to_str(py::handle obj) {
  PyObject* r = PyObject_Str(obj.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

namespace {

// op is one of the Py_ comparison codes, and the comparison's result object is reduced to its
// truth value.
bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

bool not_equal(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

// Same as `item in container`. A container without __contains__ is searched by iteration, as the
// in operator does.
bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

bool is_bytes(py::handle obj) { return PyBytes_Check(obj.ptr()); }

// Same as fmt % args: a tuple fills several placeholders, and any other object fills one.
py::str percent(py::handle fmt, py::handle args) {
  PyObject* r = PyNumber_Remainder(fmt.ptr(), args.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

py::str percent(const char* fmt, py::handle args) { return percent(py::str(fmt), args); }

py::str to_py_str(std::string_view utf8) { return py::str(utf8.data(), utf8.size()); }

// Bytes are copied byte for byte; any other object goes through str() and its UTF-8 form.
std::string to_std_string(py::handle obj) {
  if (is_bytes(obj)) return std::string(bytes_view(obj));
  return py::str(obj).cast<std::string>();
}

// The view points into the bytes object's buffer or the str's cached UTF-8 form. Both are owned by
// the object, so the view is valid only while obj is alive.
std::string_view text_view(py::handle str) {
  if (is_bytes(str)) return bytes_view(str);
  if (!is_str(str)) raise(PyExc_TypeError, "a str is required");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

// PyBytes_AsStringAndSize fails with TypeError for anything that is not bytes.
std::string_view bytes_view(py::handle bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

// ---------------------------------------------------------------------------------------
// Exceptions

void raise(PyObject* type, const std::string& message) {
  // Sets the error indicator and then throws, so pybind11 hands the error back to Python when the
  // exception reaches a binding boundary.
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise(py::handle type, const std::string& message) { raise(type.ptr(), message); }

void reraise(py::handle exception) {
  // The exception's own type is used, so the object is raised again unchanged, keeping any
  // traceback and attributes it already carries.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

namespace {

// The exception object with its traceback attached, as `except ... as e` sees it (the error
// indicator keeps the traceback apart from the object).
py::object with_traceback(const py::error_already_set& e) {
  py::object value = e.value();
  // A traceback already on the object wins, and the reference this look-up returns is dropped at
  // once.
  PyObject* attached = PyException_GetTraceback(value.ptr());  // new reference or null
  if (attached) {
    Py_DECREF(attached);
  } else if (e.trace() && !e.trace().is_none()) {
    PyException_SetTraceback(value.ptr(), e.trace().ptr());
  }
  return value;
}

}  // namespace

// Must be called inside a catch handler, because the bare throw rethrows the exception being
// handled (with none, std::terminate is called). A C++ exception is mapped to a Python type, for
// example std::out_of_range to IndexError, set on the indicator, then fetched back as an object.
py::object current_exception() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return with_traceback(e);
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "");
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
  }
  // Constructing error_already_set fetches and clears the indicator that was just set above.
  py::error_already_set e;
  return with_traceback(e);
}

// Only Exception subclasses count, so KeyboardInterrupt or SystemExit give false.
bool is_exception(py::handle exception) {
  return PyObject_IsInstance(exception.ptr(), PyExc_Exception) == 1;
}

// ---------------------------------------------------------------------------------------
// Console

void print(py::handle obj) { builtin("print")(obj); }

void print_traceback(py::handle exception) {
  py::module_::import("traceback").attr("print_exception")(exception);
}

namespace {
// The tally of the budget open on the calling thread.
thread_local ConsoleTally* t_tally = nullptr;
}  // namespace

// Only the outermost budget on a thread owns a tally. A nested budget leaves own_ empty and shares
// the outer tally, so counting spans the whole outer extent.
ConsoleBudget::ConsoleBudget() {
  if (t_tally) return;
  own_ = std::make_unique<ConsoleTally>();
  t_tally = own_.get();
}

ConsoleBudget::~ConsoleBudget() {
  if (!own_) return;
  // The thread's tally is cleared before printing, so the summary lines are not counted against
  // any budget.
  t_tally = nullptr;
  std::vector<std::string> lines = own_->summaries();
  if (lines.empty()) return;
  // The budget may close while a Python error is pending; it is kept for its caller.
  PyObject *type, *value, *trace;
  // Fetching empties the error indicator so that print can run Python code, and the saved error is
  // restored afterwards whatever printing did.
  PyErr_Fetch(&type, &value, &trace);
  try {
    for (const std::string& line : lines) print(py::str(line));
  } catch (...) {
    // A console that cannot take the summary has nothing else to tell it to.
    PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
}

// With no budget open every output is allowed; otherwise the tally decides for each kind.
bool console_turn(std::string_view kind) { return !t_tally || t_tally->admit(kind); }

void print_capped(std::string_view kind, py::handle obj) {
  if (console_turn(kind)) print(obj);
}

void print_traceback_capped(std::string_view kind, py::handle exception) {
  if (console_turn(kind)) print_traceback(exception);
}

// ---------------------------------------------------------------------------------------
// Settings and cache

py::object setting(const Namespace& ns, const char* name) { return ns.get(global_names::settings).attr(name); }

// Reads the settings object bound in the module's globals, never a fixed import.
py::object setting_or(const Namespace& ns, const char* name, py::handle fallback) {
  return py::getattr(ns.get(global_names::settings), name, fallback);
}

bool has_setting(const Namespace& ns, const char* name) {
  return py::hasattr(ns.get(global_names::settings), name);
}

// A missing DEBUG and None both count as 0. Any other value goes through int(), so True gives 1
// and "2" gives 2.
long debug_level(const Namespace& ns) {
  py::object value = setting_or(ns, "DEBUG", py::int_(0));
  if (value.is_none()) return 0;
  return to_int(value).cast<long>();
}

// Only the presence of CLOUD_VERSION matters, not its value.
bool multi_company(const Namespace& ns) { return has_setting(ns, "CLOUD_VERSION"); }

py::object cache_get(const Namespace& ns, py::handle key) { return ns.get(global_names::cache).attr("get")(key); }

void cache_set(const Namespace& ns, py::handle key, py::handle value) {
  ns.get(global_names::cache).attr("set")(key, value);
}

void cache_set(const Namespace& ns, py::handle key, py::handle value, long timeout) {
  ns.get(global_names::cache).attr("set")(key, value, py::arg("timeout") = timeout);
}

void cache_delete(const Namespace& ns, py::handle key) { ns.get(global_names::cache).attr("delete")(key); }

// A cache that has get_many uses it. Otherwise keys are read one by one with a fresh sentinel as
// the default, so a stored None is told apart from a missing key and kept in the result.
py::dict cache_get_many(const Namespace& ns, py::handle keys) {
  py::object cache = ns.get(global_names::cache);
  if (py::hasattr(cache, "get_many")) return py::dict(cache.attr("get_many")(keys));
  py::dict found;
  py::object missing = py::module_::import("builtins").attr("object")();
  for (py::handle key : keys) {
    py::object value = cache.attr("get")(key, missing);
    if (!value.is(missing)) found[key] = value;
  }
  return found;
}

// Without set_many, there is one set per item of mapping.items(). Each (key, value) pair is read
// by index and stored with the cache's default timeout.
void cache_set_many(const Namespace& ns, py::handle mapping) {
  py::object cache = ns.get(global_names::cache);
  if (py::hasattr(cache, "set_many")) {
    cache.attr("set_many")(mapping);
    return;
  }
  for (py::handle item : mapping.attr("items")()) {
    cache.attr("set")(item[py::int_(0)], item[py::int_(1)]);
  }
}

// ---------------------------------------------------------------------------------------
// Encodings

py::bytes encode(py::handle text, const char* codec, const char* errors) {
  // errors is passed to the codec as in str.encode, for example "strict" or "replace".
  PyObject* r = PyUnicode_AsEncodedString(text.ptr(), codec, errors);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(r);
}

py::str decode(py::handle bytes, const char* codec, const char* errors) {
  std::string_view view = bytes_view(bytes);
  PyObject* r = PyUnicode_Decode(view.data(), static_cast<Py_ssize_t>(view.size()), codec, errors);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

// Tries strict UTF-8, then strict GB18030, then Latin-1, which maps every byte and so does not
// fail on any input. Only decode errors move on to the next codec; any other failure is raised.
py::str decode_device_text(py::handle bytes) {
  std::string_view view = bytes_view(bytes);
  if (text::is_valid_utf8(view)) {
    PyObject* r = PyUnicode_DecodeUTF8(view.data(), static_cast<Py_ssize_t>(view.size()), "strict");
    if (r) return py::reinterpret_steal<py::str>(r);
    // A form the check lets through and the strict decoder refuses (a surrogate, say)
    // goes on to the other codecs, as it did before the check.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  PyObject* r = PyUnicode_Decode(view.data(), static_cast<Py_ssize_t>(view.size()), "gb18030", "strict");
  if (r) return py::reinterpret_steal<py::str>(r);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
  PyErr_Clear();
  return decode(bytes, "latin-1");
}

// ---------------------------------------------------------------------------------------
// Responses

void set_header(py::handle response, const char* name, py::handle value) {
  // Same as response[name] = value, the header assignment of a response object.
  response.attr("__setitem__")(name, value);
}

// The length is set as a Python int, and the response object decides how it is rendered.
void set_content_length(py::handle response, std::size_t length) {
  set_header(response, "Content-Length", py::int_(length));
}

}  // namespace shared
