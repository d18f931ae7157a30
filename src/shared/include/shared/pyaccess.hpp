// The access layer: the one place where module code meets the interpreter and the host.
//
// Module functions find host names (helpers, models, constants, other modules' functions)
// in their own module's namespace when they run, never at load, so a test that replaces a
// name on the module changes what the code calls. Settings, the cache, console output,
// exceptions and text encodings are reached through the helpers below, not through raw
// Python API calls scattered over the modules.
#pragma once

#include <pybind11/pybind11.h>

#include "shared/console_tally.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace shared {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Module namespaces
// ---------------------------------------------------------------------------------------

// The globals of one extension module, filled at start-up as Python fills a module's
// namespace (imports, star imports, function definitions) and read at call time.
//
// A module may be imported again (a new module object with a new dict); every function
// keeps the dict of the module object it was defined for, and while it runs, the lookups
// of its thread read that dict (see Scope). Outside any function, the newest dict is read.
class Namespace {
 public:
  // Takes the module whose dict becomes this namespace's default (the newest import).
  void attach(py::module_ module);

  // The dict lookups read now: the innermost function scope of this namespace on the
  // calling thread, else the newest module's dict.
  py::dict dict() const;

  // Python's global name lookup: the module's dict, then the builtins. A missing name
  // raises NameError as the interpreter does.
  py::object get(const char* name) const;
  bool has(const char* name) const;

  void bind(const char* name, py::handle value) const;

  // `import a.b` bound under `as` (the module a.b itself, as `import a.b as x` binds it).
  void import_as(const char* module, const char* as) const;
  // `from module import name as alias`, for each pair.
  void from_import(const char* module,
                   std::initializer_list<std::pair<const char*, const char*>> names) const;
  // `from module import *`: the names of `__all__`, else every public name.
  void star_import(const char* module) const;

  // While a module function runs, its thread reads the dict of the module object the
  // function belongs to, as a Python function reads its own `__globals__`. Scopes nest per
  // thread and are never shared between threads, so a call that releases the GIL cannot
  // change what another thread's functions read.
  class Scope {
   public:
    Scope(const Namespace& ns, PyObject* dict);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class Namespace;
    const Namespace* ns_;
    PyObject* dict_;
    const Scope* outer_;
  };

 private:
  PyObject* current() const;
  PyObject* dict_ = nullptr;  // a strong reference: module dicts live for the process
};

// The globals the access layer itself reads in a module's namespace.
namespace global_names {
inline constexpr const char* settings = "settings";
inline constexpr const char* cache = "cache";
inline constexpr const char* csrf_exempt = "csrf_exempt";
}  // namespace global_names

// ---------------------------------------------------------------------------------------
// Interpreter facilities
// ---------------------------------------------------------------------------------------

py::object builtin(const char* name);
py::module_ import(const char* module);
// `from module import name`, done now: a missing name is an ImportError naming it.
py::object import_from(const char* module, const char* name);

bool hasattr(py::handle obj, const char* name);
py::object getattr_or(py::handle obj, const char* name, py::handle fallback);

// Truthiness, int(), str(), ==, as the interpreter defines them.
bool truthy(py::handle obj);
py::object to_int(py::handle obj);
py::str to_str(py::handle obj);
bool equals(py::handle a, py::handle b);
// Python's `a != b` (the object's own __ne__, not the negation of ==).
bool not_equal(py::handle a, py::handle b);

// Python's `item in container`; a failing test raises as it does in Python.
bool contains(py::handle container, py::handle item);

// isinstance(obj, str) and isinstance(obj, bytes), subclasses included.
bool is_str(py::handle obj);
bool is_bytes(py::handle obj);

// Python's `fmt % args` (args is a tuple or a single value).
py::str percent(const char* fmt, py::handle args);
py::str percent(py::handle fmt, py::handle args);

// The two conversions between C++ text and Python text: a str of UTF-8 text, and the
// UTF-8 text of a str (the raw content of a bytes object).
py::str to_py_str(std::string_view utf8);
std::string to_std_string(py::handle obj);

// The UTF-8 text of a str (the content of a bytes object) without a copy: the object keeps
// it, so the view is valid while the object lives (the parsers read upload bodies this way).
std::string_view text_view(py::handle str);

// A zero-copy view of a bytes object; valid while the object lives.
std::string_view bytes_view(py::handle bytes);

// ---------------------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------------------

// Raises the given Python exception class with a message (never returns).
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise(py::handle type, const std::string& message);
// Raises an exception object as it is (a Python `raise exc`).
[[noreturn]] void reraise(py::handle exception);

// The Python exception object for the exception being handled in a C++ catch block:
// a Python error as is, a C++ exception as pybind11 translates it.
py::object current_exception();

// True when the exception object derives from Exception (a Python `except Exception`).
bool is_exception(py::handle exception);

// Runs fn and returns the exception object when it failed with an Exception (as a Python
// `except Exception as e` would catch it); returns a null object on success. Interrupts and
// exits (BaseException only) pass through.
template <typename Fn>
py::object catch_exception(Fn&& fn) {
  try {
    fn();
    return py::object();
  } catch (...) {
    py::object exc = current_exception();
    if (!is_exception(exc)) reraise(exc);
    return exc;
  }
}

// ---------------------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------------------

// The interpreter's print() of one object (a text, a tuple of a tag and an error, ...).
void print(py::handle obj);
// print() of the tuple of the given items, the form of the protocol's diagnostics.
template <typename... Items>
void print_tuple(Items&&... items) {
  print(py::make_tuple(std::forward<Items>(items)...));
}
// The traceback of an exception object, as traceback.print_exception prints it.
void print_traceback(py::handle exception);

// The console budget of one request. A view opens one for the duration of its work; while
// it is open on the calling thread, the capped prints below print the first lines of each
// kind (ConsoleTally::kLinesPerKind) and only count the others, and when the budget closes,
// by the view's reply or by an exception, one summary line per kind tells how many were
// held back. A budget opened while another is open on the thread joins that one. Outside a
// budget (a module function the host calls on its own) every line is printed.
class ConsoleBudget {
 public:
  ConsoleBudget();
  ~ConsoleBudget();
  ConsoleBudget(const ConsoleBudget&) = delete;
  ConsoleBudget& operator=(const ConsoleBudget&) = delete;

 private:
  std::unique_ptr<ConsoleTally> own_;  // null when joining an outer budget
};

// Counts a line of `kind` against the open budget: true when it is to be printed (always
// outside a budget). For lines whose items cost something to build.
bool console_turn(std::string_view kind);
// print() of `obj` as a line of `kind`, when the budget lets it through.
void print_capped(std::string_view kind, py::handle obj);
// print_tuple() of the tag and the items, the tag being the kind of the line.
template <typename... Items>
void print_tuple_capped(const char* tag, Items&&... items) {
  if (console_turn(tag)) print_tuple(tag, std::forward<Items>(items)...);
}
// The traceback of an exception object as an entry of `kind`.
void print_traceback_capped(std::string_view kind, py::handle exception);

// ---------------------------------------------------------------------------------------
// Host settings and cache (through the namespace's `settings` and `cache`)
// ---------------------------------------------------------------------------------------

py::object setting(const Namespace& ns, const char* name);                       // no default
py::object setting_or(const Namespace& ns, const char* name, py::handle fallback);
bool has_setting(const Namespace& ns, const char* name);
// The DEBUG setting read as an integer level (0 when unset or false).
long debug_level(const Namespace& ns);
// Multi-company mode: the settings have a CLOUD_VERSION attribute.
bool multi_company(const Namespace& ns);

py::object cache_get(const Namespace& ns, py::handle key);
void cache_set(const Namespace& ns, py::handle key, py::handle value);
void cache_set(const Namespace& ns, py::handle key, py::handle value, long timeout);
void cache_delete(const Namespace& ns, py::handle key);
// Several independent keys in one cache call (one round trip on a network cache): the
// dict of the keys found, or each value set with the default timeout. A cache object
// without the batch operations gets one call per key.
py::dict cache_get_many(const Namespace& ns, py::handle keys);
void cache_set_many(const Namespace& ns, py::handle mapping);

// ---------------------------------------------------------------------------------------
// Device text encodings
// ---------------------------------------------------------------------------------------

py::bytes encode(py::handle text, const char* codec, const char* errors = "strict");
py::str decode(py::handle bytes, const char* codec, const char* errors = "strict");
// An upload body: UTF-8 (checked and decoded here, without the codec machinery), else
// GB18030, else Latin-1 (which never fails), both through the interpreter's codecs.
py::str decode_device_text(py::handle bytes);

// ---------------------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------------------

void set_header(py::handle response, const char* name, py::handle value);
// Content-Length as the byte count of the encoded reply.
void set_content_length(py::handle response, std::size_t length);

}  // namespace shared
