// Photo uploads through the upload view: attendance photos (stored by the host, with the
// head check of AI-camera uploads and the device's photo stamp) and fingerprint images
// (the raw body written under the upload root).
#include <cerrno>
#include <cstring>
#include <string>

#include "core/upload_lines.hpp"
#include "host_names.hpp"
#include "photo_uploads.hpp"
#include "shared/atomic_file.hpp"
#include "server_failures.hpp"
#include "shared/safe_path.hpp"
#include "tallydesk.hpp"
#include "told_stamps.hpp"
#include "upload_line_text.hpp"
#include "upload_progress.hpp"

namespace tallydesk::upload {

py::object attendance_photo_branch(py::handle request, py::handle device, py::object resp) {
  // The command handler runs before the photo is handled, so it runs even when the photo later
  // fails.
  own::pack_cmd_handler(request, device);
  py::object failure = shared::catch_exception([&] {
    int failures = 0;
    if (shared::equals(device.attr("product_type"), host::mconst.attr("AI_CAMERA"))) {
      py::object head_failure = shared::catch_exception([&] {
        py::bytes raw = request.attr("body");
        py::object pieces;
        // When the body holds both markers, the realupload split wins because it is taken second.
        // The head is everything before the marker, decoded as strict UTF-8, so a head that is not
        // UTF-8 counts as a failure.
        if (raw.contains(py::bytes("CMD=uploadphoto"))) pieces = raw.attr("split")(py::bytes("CMD=uploadphoto"));
        if (raw.contains(py::bytes("CMD=realupload"))) pieces = raw.attr("split")(py::bytes("CMD=realupload"));
        if (pieces) {
          py::object head = py::reinterpret_borrow<py::list>(pieces)[0].attr("decode")("utf-8", "strict");
          host::setValueDic(head);
        }
      });
      if (head_failure) {
        shared::print_traceback(head_failure);
        failures += 1;
      }
    }
    // A head that failed skips the photo store and leaves the capture stamp as it was. `failures`
    // is at most 1, so the reply gains "ERROR 1".
    if (failures > 0) {
      resp = resp + shared::percent("ERROR %d\n", py::int_(failures));
      return;
    }
    // The photo is stored first; the time the store returns, encoded, is then offered as the new
    // capture stamp.
    told::raise_stamp(device, "capture_stamp", host::OldEncodeTime(host::saveAttPhoto(request, device)));
    resp = resp + py::str("OK\n");
  });
  if (failure) {
    shared::print_tuple("ATTPHOTO", failure);
    // "OK" only for a photo refused for what it is: one not stored for the state of the
    // server is sent again.
    resp = py::str(failures::server_failure(failure) ? "ERROR\n" : "OK\n");
  }
  return resp;
}

void fingerprint_image_branch(py::handle request, py::handle device) {
  shared::Namespace& names = ns();
  py::object query = request.attr("GET");
  py::object pin = shared::to_str(query.attr("get")("PIN"));
  // A missing FID becomes "0", so a PIN of "7" with no FID yields the folder suffix "7-0".
  py::object fid = shared::to_str(query.attr("get")("FID", 0));
  std::string image = shared::to_std_string(query.attr("get")("FPImage"));
  core::ImageName name = core::split_image_name(image);
  std::string sn = shared::to_std_string(shared::to_str(device.attr("sn")));
  std::string pin_text = shared::to_std_string(pin);
  std::string fid_text = shared::to_std_string(fid);

  // Every part of the path comes from the terminal: only plain names are taken, so the
  // file always lands in the device's own fingerprint folder.
  auto refuse = [&](const std::string& why) {
    shared::print_tuple("[*]Fingerprint image refused:", why, console_excerpt(image));
    shared::raise(PyExc_ValueError, "fingerprint image refused: " + why);
  };
  using shared::path::NameKind;
  using shared::path::is_safe_name;
  // Each refusal raises at once, so the body is never read for a terminal whose names fail. An
  // empty extension is allowed.
  if (!is_safe_name(sn, NameKind::Part)) refuse("serial number is not a plain name");
  if (!is_safe_name(pin_text, NameKind::Part)) refuse("PIN is not a plain name");
  if (!is_safe_name(fid_text, NameKind::Part)) refuse("FID is not a plain name");
  if (!is_safe_name(name.key, NameKind::Part)) refuse("image name is not a plain name");
  if (!name.extension.empty() && !is_safe_name(name.extension, NameKind::Extension)) {
    refuse("image extension is not plain");
  }

  py::bytes raw = request.attr("body");
  std::string_view data = shared::bytes_view(raw);
  // MAX_PHOTO_BYTES defaults to 4 MiB (4194304). The test is strictly greater, so a body of
  // exactly the limit is written.
  long long limit = shared::to_int(shared::setting_or(names, "MAX_PHOTO_BYTES", py::int_(4 * 1024 * 1024)))
                        .cast<long long>();
  if (static_cast<long long>(data.size()) > limit) {
    refuse("image of " + std::to_string(data.size()) + " bytes exceeds the limit of " + std::to_string(limit));
  }

  // Serial "A1", PIN "7" and FID "0" give the folder "A1/fpimage/7-0".
  py::object folder = py::str(sn + "/fpimage/" + pin_text + "-" + fid_text);
  py::object path_obj = host::getUploadFileName(folder, py::str(std::string(name.key)),
                                                        py::str(std::string(name.extension)));
  std::string path = shared::to_std_string(path_obj);
  std::size_t slash = path.rfind('/');
  // The directory is the text before the last slash of the host's path, or "." when the path has
  // none.
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  // A failing makedirs is ignored here, for example when the folder already exists; a directory
  // that is truly missing surfaces as the write's error instead.
  shared::catch_exception([&] { shared::import("os").attr("makedirs")(py::str(dir)); });

  std::string root = shared::to_std_string(shared::to_str(shared::setting(names, "ADDITION_FILE_ROOT")));
  // The write happens only when the directory lies within ADDITION_FILE_ROOT.
  if (!shared::path::is_within(dir, root)) refuse("path leaves the file root");
  int err = shared::file::write_atomically(path, data);
  // A nonzero result is an errno value, raised as an OSError that carries its message and the
  // host's path.
  if (err != 0) {
    shared::reraise(shared::builtin("OSError")(err, std::strerror(err), path_obj));
  }
}

}  // namespace tallydesk::upload
