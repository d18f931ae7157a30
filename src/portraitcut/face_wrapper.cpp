// The wrapper over the native library: argument conversion, the class that loads the
// library and calls its entry points through ctypes, and the public crop call.
//
// The entry points are called through ctypes with no declared argument or result types:
// arguments go as pointers to bytes, results come back as C ints, and ctypes releases the
// interpreter lock for the length of each native call.
#include "face_wrapper.hpp"

#include "host_names.hpp"

namespace portraitcut {

namespace {

// The library and model file names of the platform the interpreter reports.
struct NativeFiles {
  bool windows;
  const char* library;
  const char* model;
};

NativeFiles native_files() {
  bool windows = shared::equals(shared::import("os").attr("name"), py::str("nt"));
  if (windows) return {true, "portraitcut.dll", "nqdnn_fd.bin"};
  return {false, "libportraitcut.so", "nqdnn_fd_linux.bin"};
}

// A fresh writable buffer holding the bytes and one closing NUL.
py::object c_buffer(py::handle data) {
  return shared::import("ctypes").attr("create_string_buffer")(data);
}

py::object to_bytes(py::object s) {
  if (shared::is_bytes(s)) return s;
  if (shared::is_str(s)) return shared::encode(s, "latin-1");
  // bytes([s]): one byte for an int in 0..255, a failure for anything else.
  py::list one;
  one.append(s);
  return shared::builtin("bytes")(one);
}

// Loads the library from DLL_ROOT as it stands now and hands it its model file; the
// result of detector_init is not looked at.
void load_library(py::object self) {
  NativeFiles files = native_files();
  py::object join = shared::import("os").attr("path").attr("join");
  py::object root = host::DLL_ROOT.get();
  py::object loader = shared::import("ctypes").attr(files.windows ? "WinDLL" : "CDLL");
  py::setattr(self, "portraitcut", loader(join(root, files.library)));
  py::object init = self.attr("portraitcut").attr("detector_init");
  init(own::tobytes(join(root, files.model)));
}

// Copies both arguments into NUL-terminated buffers, then calls detector_crop.
py::object call_crop(py::object self, py::object original, py::object sectional) {
  py::object original_buffer = c_buffer(own::tobytes(original));
  py::object sectional_buffer = c_buffer(own::tobytes(sectional));
  py::object entry = self.attr("portraitcut").attr("detector_crop");
  return entry(original_buffer, sectional_buffer);
}

py::tuple crop_photo(py::object original, py::object sectional) {
  py::object ret = py::int_(-1);
  py::object failure = shared::catch_exception([&] {
    ret = host::nqcrop.attr("crop")(original, sectional);
  });
  bool is_rotate = false;
  if (failure) return py::make_tuple(-1, is_rotate);
  return py::make_tuple(ret, is_rotate);
}

// The class is written as a class statement run by the interpreter, so that it is a plain
// class over `object` whose methods bind and take their arguments as Python methods do (a
// pybind11 function named __init__ would be taken for a constructor of a bound C++ type).
// The method bodies call the two native steps above, which the class body reaches through
// its own private globals, not through the module's namespace.
constexpr const char* kWrapperClass = R"(class NQCorpFace(object):
    def __init__(self):
        _load_library(self)

    def crop(self, original, sectional):
        return _call_crop(self, original, sectional)
)";

py::object make_wrapper_class(py::module_& m) {
  static const shared::FunctionRow load{&ns, "_load_library", "self", shared::body<&load_library>};
  static const shared::FunctionRow call{&ns, "_call_crop", "self, original, sectional",
                                        shared::body<&call_crop>};
  py::dict body_globals;
  body_globals["__name__"] = m.attr("__name__");
  for (const shared::FunctionRow* step : {&load, &call}) body_globals[step->name()] = step->make_function(m);
  shared::builtin("exec")(kWrapperClass, body_globals);
  return body_globals["NQCorpFace"];
}

// Right after `tobytes`, the wrapper class and the process's one wrapper object, which
// loads the library and hands it its model: a failure there fails the import.
void bind_wrapper(py::module_& m) {
  host::NQCorpFace.bind(make_wrapper_class(m));
  host::nqcrop.bind(host::NQCorpFace());
}

}  // namespace

const Own own::tobytes{"tobytes", "s", shared::body<&to_bytes>, nullptr,
                       shared::then(&bind_wrapper)};
const Own own::crop{"crop", "original, sectional", shared::body<&crop_photo>};

}  // namespace portraitcut
