// Firmware upgrade: the push of a style's firmware file to one device, and the operator's
// upload of a firmware file announced to the selected devices by an "UPGRADE" command.
//
// Every file path is built from names that can only be one path component (a Component of
// shared/safe_path.hpp) and is checked to stay under ADDITION_FILE_ROOT.
#include <string>

#include "command_queue.hpp"
#include "device_record_helpers.hpp"
#include "firmware.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"
#include "shared/safe_path.hpp"

namespace orderloom {
namespace {

py::object os_path() { return host::os.attr("path"); }

py::object file_root() { return shared::setting(ns(), "ADDITION_FILE_ROOT"); }

// The real path lies inside the data folder.
bool under_file_root(py::handle path) {
  return shared::path::is_within(shared::to_std_string(shared::to_str(path)),
                                 shared::to_std_string(shared::to_str(file_root())));
}

// A device style or operator name that may become one folder under the data folder.
bool is_safe_name(py::handle text) {
  return shared::path::is_safe_name(shared::to_std_string(shared::to_str(text)),
                                    shared::path::NameKind::Component);
}

// Devices that take the upgrade command: push firmware 2.3.0 or later. The device check
// and the queue step both use this one test.
bool takes_upgrade(py::handle dev) {
  return shared::truthy(host::DevIdentity_ex(dev.attr("pushver"), "2.3.0"));
}

}  // namespace

py::object get_fw(py::object dev) {
  py::object style = dev.attr("style");
  py::str part("");
  if (shared::truthy(style)) {
    if (!is_safe_name(style)) {
      shared::raise(PyExc_ValueError, "device style unfit for a firmware path: " +
                                          py::repr(style).cast<std::string>());
    }
    part = shared::percent("%s/", py::make_tuple(style));
  }
  py::str download = shared::percent("file/fw/%smain.gz", py::make_tuple(part));
  py::str server = shared::percent("%sfw/%smain.gz", py::make_tuple(file_root(), part));
  if (!under_file_root(server)) {
    shared::raise(PyExc_ValueError, "firmware path outside the data folder: " +
                                        server.cast<std::string>());
  }
  return py::make_tuple(download, server);
}

namespace {

py::object message(const char* text, py::dict values) {
  return shared::percent(host::gettext_lazy(text), values);
}

py::object dev_update_firmware(py::object dev) {
  if (!shared::truthy(dev.attr("FWVersion"))) {
    py::dict values;
    values["object_name"] = dev;
    return message("The Firmware version of device %(object_name)s is unknown，cannot to be upgraded!",
                   values);
  }
  py::tuple paths = own::getFW(dev);
  py::object download = paths[0];
  py::object server = paths[1];
  if (shared::truthy(os_path().attr("exists")(server))) {
    own::appendDevCmd(dev, shared::percent("PutFile %s\tmain.gz.tmp", py::make_tuple(download)));
    return py::none();
  }
  py::dict values;
  values["object_name"] = server;
  values["esc_name"] = dev;
  return message(
      "The firmware file '%(object_name)s' does not exist, can not upgrade firmware for %(esc_name)s!",
      values);
}

// Creates a new file in `folder` named after the stamp, never reusing a name: a file that
// is already there may have been announced to terminals. Returns (path, file name, handle).
py::tuple create_unique_file(py::handle folder, py::handle stamp) {
  py::object join = os_path().attr("join");
  py::object open = shared::builtin("open");
  for (int n = 0; n < 1000; ++n) {
    py::str file_name = n == 0 ? shared::percent("firm_%s", py::make_tuple(stamp))
                               : shared::percent("firm_%s_%d", py::make_tuple(stamp, n));
    py::object path = join(folder, file_name);
    try {
      py::object handle = open(path, "xb");
      return py::make_tuple(path, file_name, handle);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileExistsError)) throw;
    }
  }
  shared::raise(PyExc_FileExistsError, "no free firmware file name for this second");
}

py::object create_upgrade_cmd(py::object request) {
  py::object md5_of_file = host::imported::Get_Md5_Of_File.get();
  py::object user = shared::getattr_or(request, "user", py::none());
  if (!shared::truthy(shared::getattr_or(user, "is_authenticated", py::bool_(false)))) {
    return py::int_(1);
  }
  py::object serials = request.attr("POST").attr("getlist")("K");
  py::object upload = request.attr("FILES").attr("get")("firm_upload_file", "");
  py::str operator_name = shared::to_str(user);
  if (!is_safe_name(operator_name)) {
    shared::print_tuple("create_upgrade_cmd", "operator name unfit for a folder name");
    return py::int_(1);
  }
  py::object folder = file_root() + py::str("firmware") + host::os.attr("sep") + operator_name;
  if (!under_file_root(folder)) return py::int_(1);

  // Refuse only when devices were selected and none of them can take the command. Every
  // selected device is looked up here, so an unknown serial ends the request before
  // anything is stored or queued.
  if (py::len(serials) > 0) {
    bool any = false;
    for (py::handle sn : serials) {
      if (takes_upgrade(host::getDevice(sn))) any = true;
    }
    if (!any) return py::int_(1);
  }

  shared::catch_exception([&] { host::os.attr("makedirs")(folder); });

  py::object command = py::str("");
  py::object failure = shared::catch_exception([&] {
    py::object stamp = host::OldEncodeTime(now());
    if (!shared::truthy(upload)) return;
    py::tuple created = create_unique_file(folder, stamp);
    py::object path = created[0];
    py::object handle = created[2];
    py::object data = py::bytes("").attr("join")(upload.attr("chunks")());
    py::object write_failure = shared::catch_exception([&] { handle.attr("write")(data); });
    handle.attr("close")();
    if (write_failure) shared::reraise(write_failure);
    py::str url = shared::percent("/quillo/firmware_file/firmware/%s/%s",
                                  py::make_tuple(operator_name, created[1]));
    py::object checksum = md5_of_file(path);
    py::object size = os_path().attr("getsize")(path);
    command = shared::percent("UPGRADE type=1,checksum=%s,url=%s,size=%s",
                              py::make_tuple(checksum, url, size));
  });
  if (failure) {
    shared::print_tuple("create_upgrade_cmd", failure);
    command = py::str("");
  }
  if (!shared::truthy(command)) return py::int_(1);

  // One transaction for all devices; what was queued before a failure stays queued.
  host::imported::queue_each(serials, py::cpp_function([&](py::object sn) {
    py::object dev = host::getDevice(sn);
    if (takes_upgrade(dev)) host::saveCmd(dev.attr("id"), command);
  }));
  return py::int_(0);
}

}  // namespace

const Own own::getFW{"getFW", "dev, /", shared::body<&get_fw>};
const Own own::devUpdateFirmware{"devUpdateFirmware", "dev, /", shared::body<&dev_update_firmware>};
const Own own::create_upgrade_cmd{"create_upgrade_cmd", "request, /",
                                  shared::body<&orderloom::create_upgrade_cmd>};

}  // namespace orderloom
