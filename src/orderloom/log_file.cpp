// A plain-text log of the host's own under the data folder: one line per call, the file
// emptied once it has reached 4 MiB.
#include <string>

#include "host_names.hpp"
#include "log_file.hpp"
#include "orderloom.hpp"
#include "shared/safe_path.hpp"

namespace orderloom {
namespace {

constexpr long long kLogFileLimit = 4194304;

// The log's path under the data folder: the name as given, so a name may hold any
// character and lead into a subfolder that exists. Refused (nothing written) when the name
// is absolute, climbs with "..", holds a NUL, or leads out of the folder through a link.
std::string log_path(py::handle file_name) {
  std::string root = shared::to_std_string(shared::to_str(shared::setting(ns(), "ADDITION_FILE_ROOT")));
  std::string name = shared::to_std_string(shared::to_str(file_name));
  if (!shared::path::is_relative_path(name)) {
    shared::raise(PyExc_ValueError, "invalid log file name: " + py::repr(file_name).cast<std::string>());
  }
  std::string path = root + "/" + name;
  if (!shared::path::is_within(path, root)) {
    shared::raise(PyExc_ValueError, "log file path leaves its folder: " + py::repr(file_name).cast<std::string>());
  }
  return path;
}

py::object log_file(py::object file_name, py::object text, py::object append) {
  std::string path = log_path(file_name);
  py::object os_path = host::os.attr("path");
  py::object open = shared::builtin("open");
  if (shared::truthy(os_path.attr("exists")(path)) &&
      os_path.attr("getsize")(path).cast<long long>() >= kLogFileLimit) {
    open(path, "w", py::arg("encoding") = "utf-8").attr("close")();
  }
  py::object file = open(path, shared::truthy(append) ? "a+" : "w+", py::arg("encoding") = "utf-8");
  py::object failed = shared::catch_exception([&] {
    // A text that cannot be written leaves the line empty; the line end still follows.
    shared::catch_exception([&] { file.attr("write")(text); });
    file.attr("write")("\n");
  });
  file.attr("close")();
  if (failed) shared::reraise(failed);
  return py::none();
}

}  // namespace

const Own own::logFile{"logFile", "name, text, append=True", shared::body<&log_file>};

}  // namespace orderloom
