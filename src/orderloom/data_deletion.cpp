// Deletion commands: one person or one kind of his templates, all data of a device, and
// its attendance logs or photos, whole or of a period.
#include <string>

#include "data_deletion.hpp"
#include "device_capability.hpp"
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "inert_operations.hpp"
#include "option_commands.hpp"
#include "orderloom.hpp"
#include "person_support.hpp"
#include "person_text.hpp"
#include "table_deletion.hpp"
#include "wiegand.hpp"

namespace orderloom {
namespace {

py::object nq_delete_data(py::object device, py::object pin, py::object table, py::object cmdTime) {
  py::object status_invalid = host::imported::STATUS_INVALID.get();
  py::object terminal_disable = host::imported::TERMINAL_DISABLE.get();
  if (!shared::truthy(device) || !shared::truthy(pin)) return py::none();
  py::object state = device.attr("state");
  if (shared::equals(state, terminal_disable) || shared::equals(state, status_invalid)) return py::none();
  // The PIN is an identifier: one that would add a field or a line is refused.
  require_single_field(pin, "PIN");

  py::object save_cmd = host::saveCmd.get();
  auto queue = [&](const char* format) {
    save_cmd(device.attr("pk"), shared::percent(format, pin), cmdTime);
  };
  auto can = [&](const char* kind) { return shared::truthy(own::DevIdentity(device, kind)); };
  // An absent version counts as the classic one; an unreadable one is an error.
  auto version = [&](const char* attr, long fallback) -> py::object {
    if (!shared::hasattr(device, attr)) return py::int_(fallback);
    return shared::to_int(device.attr(attr));
  };

  if (eq(table, "user")) {
    queue(is_panel(device.attr("product_type")) ? "DATA DELETE user Pin=%s" : "DATA DEL_USER PIN=%s");
    if (can("bio_photo")) queue("DATA DELETE BIOPHOTO PIN=%s");
  } else if (eq(table, "1") || eq(table, "finger")) {
    if (!can("fp")) return py::none();
    bool biodata = version("fp_alg_ver", 10) > py::int_(10);
    queue(biodata ? "DATA DELETE BIODATA Pin=%s\tType=1" : "DATA DELETE FINGERTMP PIN=%s");
  } else if (eq(table, "2") || eq(table, "face")) {
    if (!can("face")) return py::none();
    bool biodata = version("face_alg_ver", 7) > py::int_(7);
    queue(biodata ? "DATA DELETE BIODATA Pin=%s\tType=2" : "DATA DELETE FACE PIN=%s");
  } else if (eq(table, "8") || eq(table, "palm")) {
    if (can("palm")) queue("DATA DELETE BIODATA Pin=%s\tType=8");
  } else if (eq(table, "6") || eq(table, "vein")) {
    if (can("vein")) queue("DATA DELETE FVEIN Pin=%s");
  } else if (eq(table, "9") || eq(table, "vlFace")) {
    if (can("bio_photo")) queue("DATA DELETE BIOPHOTO PIN=%s");
  }
  return py::none();
}

bool excluded(py::handle exclude_data, const char* table) {
  return shared::contains(exclude_data, py::str(table));
}

// The panel's table-by-table clear; styles 26 to 28 also get their device tables, the
// property row, the default Wiegand formats and two options reset.
void clear_panel(py::handle dev, py::handle exclude_data) {
  py::object sn = dev.attr("sn");
  auto drop = [&](const char* table) { own::delete_data(sn, table); };
  auto drop_unless_excluded = [&](const char* table) {
    if (!excluded(exclude_data, table)) drop(table);
  };
  drop("transaction");
  drop("user");
  drop("userauthorize");
  drop("holiday");
  if (shared::hasattr(dev, "FvFunOn") && eq(dev.attr("FvFunOn"), 1)) drop("fvtemplate");
  if (is_style_26_to_28(dev.attr("style"))) {
    drop_unless_excluded("ReaderWGFormat");
    drop_unless_excluded("WGFormat");
    drop("DiffTimezoneVS");
    drop_unless_excluded("DoorVSTimezone");
    drop("PersonalVSTimezone");
    drop_unless_excluded("DoorParameters");
    if (!excluded(exclude_data, "DevProperty")) {
      drop("DevProperty");
      py::object id = dev.attr("id");
      if (!shared::truthy(id)) id = py::int_(1);
      host::saveCmd(dev.attr("pk"),
                      shared::percent("DATA UPDATE DevProperty ID=%s\tSN=%s\tType=0\tIsMaster=0",
                                      py::make_tuple(id, clean_field(sn))));
    }
    drop_unless_excluded("DevParameters");
    drop_unless_excluded("DoorProperty");
    drop_unless_excluded("ReaderProperty");
    py::list devices;
    devices.append(dev);
    own::set_dooroptions(py::list(), devices);
    drop_unless_excluded("DefaultWGFormat");
    own::set_defaultwgfmt(sn);
    own::set_options(sn, "WGFmtWithSitecodeOn=1");
    own::set_options(sn, "AutoServerMode=0");
  }
  if (shared::hasattr(dev, "MulCardUser") && eq(dev.attr("MulCardUser"), 1)) {
    drop("mulcarduser");
    drop("extuser");
  }
  drop_unless_excluded("inoutfun");
  if (shared::truthy(dev.attr("fp_func_on"))) drop("templatev10");
}

}  // namespace

py::object nq_delete_all_data(py::object dObj, py::object exclude_data) {
  py::object type = dObj.attr("product_type");
  if (eq(type, 5) || eq(type, 15) || eq(type, 25)) {
    clear_panel(dObj, exclude_data);
  } else if (eq(type, 1) || eq(type, 4) || eq(type, 9)) {
    host::saveCmd(dObj.attr("pk"), "CLEAR DATA");
  }
  return py::none();
}

namespace {

// The period of a log or photo deletion: from the first second of the start minute to the
// last second of the end minute. The separator between date and time may be any one
// character but TAB, CR and LF. A bound that is not a date and time of day is refused
// before anything is queued.
py::str period_bound(py::handle stamp, bool end, const char* what) {
  if (!shared::is_str(stamp)) {
    shared::raise(PyExc_TypeError, std::string(what) + " must be a text, not " +
                                       py::str(py::type::of(stamp).attr("__name__")).cast<std::string>());
  }
  // The characters by position, as Python counts them: a lone surrogate is one character
  // too, so it is encoded as it stands rather than refused by the encoder.
  py::object utf8 = stamp.attr("encode")("utf-8", "surrogatepass");
  auto bound = core::period_bound(shared::bytes_view(utf8), end);
  if (!bound) {
    shared::raise(PyExc_ValueError, std::string(what) + " is not a date and time (YYYY-MM-DD HH:MM): " +
                                        py::repr(stamp).cast<std::string>());
  }
  return py::str(*bound);
}

bool asks_for_all(py::handle isall) { return eq(isall, "on") || eq(isall, 1); }

// The period command when both bounds are given and the device speaks 2.3.0 or later.
py::object period_command(py::handle device, py::handle start, py::handle end, const char* format) {
  if (!shared::truthy(start) || !shared::truthy(end)) return py::object();
  py::str from = period_bound(start, false, "start");
  py::str to = period_bound(end, true, "end");
  if (!shared::truthy(host::DevIdentity_ex(device.attr("push_ver"), "2.3.0"))) return py::object();
  return shared::percent(format, py::make_tuple(from, to));
}

py::object nq_delete_log_data(py::object device, py::object start, py::object end, py::object isall) {
  py::object type = device.attr("product_type");
  py::object text;
  if (eq(type, 11) || eq(type, 12) || eq(type, 13)) {
    text = py::str("CLEAR POSLOG");
  } else if (eq(type, 5) || eq(type, 15) || eq(type, 25)) {
    text = py::str("DATA DELETE transaction *");
  } else if (asks_for_all(isall)) {
    text = py::str("CLEAR LOG");
  } else {
    text = period_command(device, start, end, "DATA DELETE ATTLOG StartTime=%s\tEndTime=%s");
  }
  if (!text) return py::bool_(false);
  host::saveCmd(device.attr("pk"), text);
  return py::bool_(true);
}

py::object nq_delete_photo_data(py::object device, py::object start, py::object end, py::object isall) {
  py::object type = device.attr("product_type");
  for (long excluded_type : {5, 15, 25, 11, 12, 13}) {
    if (eq(type, excluded_type)) return py::none();
  }
  py::object text;
  if (asks_for_all(isall)) {
    text = py::str("CLEAR PHOTO");
  } else {
    text = period_command(device, start, end, "DATA DELETE ATTPHOTO StartTime=%s\tEndTime=%s");
  }
  if (text) host::saveCmd(device.attr("id"), text);
  return py::none();
}

}  // namespace

const Own own::nq_delete_data{"nq_delete_data", "device, pin, table, cmdTime=None",
                              shared::body<&orderloom::nq_delete_data>};
const Own own::nq_delete_all_data{"nq_delete_all_data", "dObj, exclude_data=['inoutfun']",
                                  shared::body<&orderloom::nq_delete_all_data>, "删设备所有数据"};
const Own own::nq_delete_log_data{"nq_delete_log_data", "device, start, end, isall=False",
                                  shared::body<&orderloom::nq_delete_log_data>, "删除设备记录统一入口"};
const Own own::nq_delete_photo_data{"nq_delete_photo_data", "device, start, end, isall=False",
                                    shared::body<&orderloom::nq_delete_photo_data>, "删除设备照片统一入口"};

}  // namespace orderloom
