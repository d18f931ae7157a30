// Start-up of the face-crop module: finds the native library's folder under the host's
// FILEPATH setting, puts it on the module search path, and leaves one loaded wrapper,
// `nqcrop`, for the whole process.
#include "shared/module.hpp"

#include "face_wrapper.hpp"
#include "host_names.hpp"
#include "portraitcut.hpp"

namespace portraitcut {
namespace {

void start_up(py::module_& m) {
  shared::Namespace& names = ns();
  names.from_import("django.conf", {{"settings", "settings"}});

  // The library folder: "quorin_dlls" under FILEPATH when anything of that name is there
  // (existence alone), else "dlls", taken without a test of its own.
  py::object filepath = shared::setting(names, "FILEPATH");
  py::object os_path = shared::import("os").attr("path");
  py::object root = os_path.attr("join")(filepath, "quorin_dlls");
  if (!shared::truthy(os_path.attr("exists")(root))) {
    root = os_path.attr("join")(filepath, "dlls");
  }
  host::DLL_ROOT.bind(root);

  // The folder goes on the module search path once.
  py::object search_path = shared::import("sys").attr("path");
  bool listed = false;
  for (py::handle entry : search_path) {
    if (shared::equals(entry, root)) {
      listed = true;
      break;
    }
  }
  if (!listed) search_path.attr("append")(root);

  shared::define_functions(m, {&own::tobytes, &own::crop});
}

}  // namespace
}  // namespace portraitcut

QUILLO_MODULE(portraitcut, start_up)
