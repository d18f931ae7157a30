// Maintenance commands: reboot, clear data and password reset through the common queue
// entry, and the entry points that do no device work.
#include "command_queue.hpp"
#include "command_text.hpp"
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "maintenance.hpp"
#include "orderloom.hpp"

namespace orderloom {
namespace {

// Panels get the panel reboot text from core and all other product types get "REBOOT". The command
// is queued through appendDevCmd with no cursor.
py::object reboot_device(py::object dev) {
  // The text is built from pointer and length, so the constant is taken exactly as stored.
  py::str text = is_panel(dev.attr("product_type"))
                     ? py::str(core::kPanelReboot.data(), core::kPanelReboot.size())
                     : py::str("REBOOT");
  own::appendDevCmd(dev, text);
  return py::none();
}

py::object clear_dev_data(py::object dev) {
  own::appendDevCmd(dev, "CLEAR DATA");
  return py::none();
}

// Both fields are checked before anything is queued, so a value that would break the record is
// refused with nothing queued.
py::object reset_pwd(py::object dev, py::object pin, py::object pwd, py::object cursor) {
  require_single_field(pin, "PIN");
  require_single_field(pwd, "password");
  const char* format = "RESET PWD PIN=%s\tPasswd=%s";
  // For example, pin "0" with pwd "abc" queues "RESET PWD PIN=1\tPasswd=abc" and then the same
  // command with PIN=2.
  if (eq(pin, "0")) {
    // PIN "0" stands for the two first users.
    own::appendDevCmd(dev, shared::percent(format, py::make_tuple(1, pwd)), cursor);
    own::appendDevCmd(dev, shared::percent(format, py::make_tuple(2, pwd)), cursor);
  } else {
    own::appendDevCmd(dev, shared::percent(format, py::make_tuple(pin, pwd)), cursor);
  }
  return py::none();
}

// Only returns the lazily translated message. Neither argument is read.
py::object enroll_a_emp(py::object /*dev*/, py::object /*emp*/) {
  return host::gettext_lazy("All fingerprint have enrolled");
}

// Always returns 0 without reading either argument.
py::object dev_no_alarm(py::object /*dObj*/, py::object /*request*/) { return py::int_(0); }

// Copies each named attribute from src onto obj and then saves obj once. dataModel is unused, and
// an empty fields still saves obj.
py::object copy_from_data(py::object /*dataModel*/, py::object obj, py::object src,
                          py::object fields) {
  for (py::handle field : fields) {
    py::setattr(obj, field, py::getattr(src, field));
  }
  obj.attr("save")();
  return py::none();
}

}  // namespace

const Own own::rebootDevice{"rebootDevice", "dev, /", shared::body<&reboot_device>};
const Own own::clearDevData{"clearDevData", "dev, /", shared::body<&clear_dev_data>};
const Own own::resetPwd{"resetPwd", "dev, pin, pwd, cursor", shared::body<&reset_pwd>};
const Own own::enrollAEmp{"enrollAEmp", "dev, emp", shared::body<&enroll_a_emp>};
const Own own::devNoAlarm{"devNoAlarm", "dObj, request", shared::body<&dev_no_alarm>};
const Own own::copyFromData{"copyFromData", "dataModel, obj, src, fields",
                            shared::body<&copy_from_data>};

}  // namespace orderloom
