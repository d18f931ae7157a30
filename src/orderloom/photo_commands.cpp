// The biometric-photo and user-photo commands of a person sent to a device. A command
// either gives the device a URL to fetch the JPEG from, or carries a placeholder that the
// poll view replaces by the photo at hand-out. Oversized user photos are shrunk first.
#include <string>

#include "device_capability.hpp"
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"
#include "person_support.hpp"
#include "person_text.hpp"
#include "photo_commands.hpp"
#include "shared/safe_path.hpp"

namespace orderloom {
namespace {

constexpr long kPhotoWidth = 320;
constexpr long kPhotoHeight = 240;
constexpr long kDefaultCacheLimit = 1048576;

// Shrinks a photo larger than 320 x 240 in both directions to exactly that size. The new
// image is written to a temporary file in the same folder and then put in place of the
// old one, so a failed write never leaves the only copy half written.
void shrink_photo(const std::string& path) {
  py::object image = host::Image.attr("open")(path);
  py::object failed = shared::catch_exception([&] {
    py::tuple size = image.attr("size");
    if (size[0].cast<long>() <= kPhotoWidth || size[1].cast<long>() <= kPhotoHeight) return;
    py::object resized = image.attr("resize")(py::make_tuple(kPhotoWidth, kPhotoHeight),
                                              host::Image.attr("LANCZOS"));
    py::object os = host::os.get();
    py::tuple temp = shared::import("tempfile").attr("mkstemp")(
        py::arg("dir") = os.attr("path").attr("dirname")(path), py::arg("prefix") = ".tmp-",
        py::arg("suffix") = ".jpg");
    os.attr("close")(temp[0]);
    py::object written = shared::catch_exception([&] {
      resized.attr("save")(temp[1], "JPEG");
      os.attr("replace")(temp[1], path);
    });
    if (written) {
      shared::catch_exception([&] { os.attr("unlink")(temp[1]); });
      shared::reraise(written);
    }
  });
  image.attr("close")();
  if (failed) shared::reraise(failed);
}

void cache_photo(const std::string& path, const py::str& photo_key, py::handle device) {
  py::object data;
  {
    py::object file = shared::builtin("open")(path, "rb");
    py::object failed = shared::catch_exception([&] { data = file.attr("read")(); });
    file.attr("close")();
    if (failed) shared::reraise(failed);
  }
  py::object limit = shared::setting_or(ns(), "MAX_CACHE_VALUE", py::int_(kDefaultCacheLimit));
  py::int_ length(py::len(data));
  if (length.cast<long long>() < 1 || !(length < limit)) return;
  py::object pattern = shared::setting_or(ns(), "USER_PHOTO_CACHE", py::str("user_photo_{pin}"));
  py::object key = pattern.attr("replace")("{pin}", photo_key);
  py::object heartbeat = device.attr("heartbeat");
  py::object plus = heartbeat.attr("__add__")(300);
  if (plus.is(py::reinterpret_borrow<py::object>(Py_NotImplemented))) {
    shared::raise(PyExc_TypeError, "the device heartbeat is not a number");
  }
  long timeout = shared::to_int(plus).cast<long>();
  shared::cache_set(ns(), key, data, timeout);
}

}  // namespace

void queue_bio_photo(py::handle person, py::handle device, bool is_face, py::handle cmdTime,
                     py::handle active_async) {
  bool url_form = is_face && shared::truthy(own::DevIdentity(device, "bio_photo"));
  if (!url_form && !eq(device.attr("product_type"), 8)) return;

  py::str pin = person_pin(person);
  bool pin_ok = is_photo_name(pin);
  std::string folder = shared::to_std_string(shared::to_str(host::store_path("biophoto")));
  std::string pin_text = shared::to_std_string(pin);
  bool multi = shared::multi_company(ns());
  py::object company;
  std::string hex;
  if (multi) {
    company = device.attr("company");
    hex = shared::to_std_string(shared::to_str(company.attr("hex_id")));
  }
  bool hex_ok = shared::path::is_safe_name(hex, shared::path::NameKind::Part);
  auto exists = [&](const std::string& relative) { return photo_file_exists(folder, relative); };
  bool company_file = multi && pin_ok && hex_ok && exists(hex + "/" + pin_text + ".jpg");
  bool flat_file = pin_ok && exists(pin_text + ".jpg");

  py::object save_cmd = host::saveCmd.get();
  if (url_form) {
    py::object url;
    if (multi) {
      if (company_file) {
        url = shared::percent("quillo/file/biophoto/%s/%s.jpg", py::make_tuple(hex, pin));
      } else {
        // The file named after the company and the PIN; a company name outside the name
        // rule has no such file.
        py::str prefixed = shared::percent("%s_%s", py::make_tuple(
                                                        company.attr("name").attr("lower")(), pin));
        if (pin_ok && is_photo_name(prefixed) && exists(shared::to_std_string(prefixed) + ".jpg")) {
          url = shared::percent("quillo/file/biophoto/%s.jpg", prefixed);
        }
      }
    } else if (flat_file) {
      url = shared::percent("quillo/file/biophoto/%s.jpg", pin);
    }
    if (!url) return;
    save_cmd(device.attr("pk"), shared::percent(core::kBioPhotoUrl, py::make_tuple(pin, url)),
             cmdTime, false, py::arg("active_async") = active_async);
    return;
  }

  py::object key;
  if (company_file) {
    key = py::str(hex + "/") + pin;
  } else if (flat_file) {
    key = pin;
  }
  if (!key) return;
  save_cmd(device.attr("pk"), shared::percent(core::kBioPhotoHandOut, key),
           py::arg("active_async") = active_async);
}

void queue_user_photo(py::handle person, py::handle device, bool is_pic) {
  if (!is_pic || !shared::truthy(own::DevIdentity(device, "pic"))) return;
  py::str pin = person_pin(person);
  std::string root = shared::to_std_string(shared::to_str(shared::setting(ns(), "ADDITION_FILE_ROOT"))) + "photo";
  py::str photo_key = pin;
  if (shared::multi_company(ns())) {
    std::string hex = shared::to_std_string(shared::to_str(device.attr("company").attr("hex_id")));
    if (!shared::path::is_safe_name(hex, shared::path::NameKind::Part)) return;
    photo_key = py::str(hex + "/") + pin;
  }
  if (!is_photo_name(pin) || !photo_file_exists(root, shared::to_std_string(photo_key) + ".jpg")) return;
  std::string path = root + "/" + shared::to_std_string(photo_key) + ".jpg";

  // A photo that cannot be read, shrunk, cached or queued is left out without a message.
  shared::catch_exception([&] {
    shrink_photo(path);
    if (shared::truthy(shared::setting_or(ns(), "CACHE_PHOTO", py::bool_(false)))) {
      cache_photo(path, photo_key, device);
    }
    py::object text;
    if (shared::hasattr(device, "UserPicURLFunOn") && eq(device.attr("UserPicURLFunOn"), "1")) {
      py::str url = shared::percent("quillo/file/photo/%s.jpg", photo_key);
      text = shared::percent(core::kUserPicUrl, py::make_tuple(pin, url));
    } else {
      text = shared::percent(core::kUserPicHandOut, photo_key);
    }
    host::saveCmd(device.attr("pk"), text, false, py::arg("notify") = false);
  });
}

}  // namespace orderloom
