// Data re-collection: asks a device to send its persons, templates, logs or photos again,
// all of them or those of a period, and asks for the count of its logs of a period.
#include <string>

#include "command_queue.hpp"
#include "device_capability.hpp"
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"
#include "recollection.hpp"

namespace orderloom {
namespace {

// The record changed by a re-collection keeps its own last-activity rule: it is stamped
// now only while the device is known to be online.
void add_activity(py::handle dev, std::vector<std::pair<const char*, py::object>>& changes) {
  if (eq(dev.attr("getDynState")(), 1)) changes.emplace_back("last_activity", now());
}

// The panel carries extended person records (multi-card users).
bool has_extended_users(py::handle dev) {
  if (shared::hasattr(dev, "MulCardUser") && eq(dev.attr("MulCardUser"), 1)) return true;
  if (!shared::hasattr(dev, "AccSupportFunList")) return false;
  return eq(dev.attr("AccSupportFunList")[py::int_(5)], "1");
}

void queue_panel_person_queries(const py::object& save_cmd, const py::object& dev) {
  py::object pk = dev.attr("pk");
  save_cmd(pk, "DATA QUERY tablename=user,fielddesc=*,filter=*");
  if (has_extended_users(dev)) save_cmd(pk, "DATA QUERY tablename=extuser,fielddesc=*,filter=*");
  if (!eq(dev.attr("style"), "101")) return;
  if (shared::hasattr(dev, "fv_func_on") && eq(dev.attr("fv_func_on"), 1)) {
    save_cmd(pk, "DATA QUERY tablename=fvtemplate,fielddesc=*,filter=*");
  }
  if (shared::truthy(dev.attr("fp_func_on"))) {
    save_cmd(pk, eq(dev.attr("fp_alg_ver"), "12")
                     ? "DATA QUERY tablename=biodata,fielddesc=*,filter=*"
                     : "DATA QUERY tablename=templatev10,fielddesc=*,filter=*");
  }
  if (shared::truthy(dev.attr("face_func_on"))) {
    save_cmd(pk, "DATA QUERY tablename=facev7,fielddesc=*,filter=*");
  }
  if (shared::truthy(dev.attr("palm_func_on"))) {
    save_cmd(pk, "DATA QUERY tablename=biodata,fielddesc=*,filter=Type=8");
  }
  if (shared::hasattr(dev, "BioPhotoFun") && eq(shared::to_int(dev.attr("BioPhotoFun")), 1)) {
    save_cmd(pk, "DATA QUERY tablename=biophoto,fielddesc=*,filter=*");
  }
}

py::object reload_data_cmd(py::object dObj) {
  py::object save_cmd = host::imported::saveCmd.get();
  py::object dev = host::getDevice(dObj.attr("sn"));
  if (is_panel(dev.attr("product_type"))) {
    queue_panel_person_queries(save_cmd, dev);
    return py::none();
  }
  std::vector<std::pair<const char*, py::object>> changes{{"op_log_stamp", py::int_(0)}};
  add_activity(dev, changes);
  save_attributes(dev, changes);
  shared::cache_set(ns(), shared::percent(host::imported::TERMINAL_CACHE.get(), dev.attr("sn")), dev);
  own::appendDevCmd(dev, "CHECK OP");
  host::sendRecCMD(dev);
  return py::none();
}

// Queues a check command for the device record in hand. The queue entry would read the
// record again only to learn whether a panel rewrites the text or whether the text wakes
// the device; neither applies to the check commands, so the row is written directly, as
// the queue entry writes it (no command time).
void queue_check(const py::object& dev, const char* command) {
  host::imported::saveCmd(dev.attr("pk"), command, py::none());
}

// A point-of-sale terminal's own log stamp pair goes back to zero before its check command.
void reload_pos_log(const py::object& dev, const char* stamp, const char* stamp_id,
                    const char* command) {
  save_attributes(dev, {{stamp, py::int_(0)}, {stamp_id, py::int_(0)}});
  queue_check(dev, command);
}

}  // namespace

py::object reload_log_data_cmd(py::object dObj, py::object is_photo) {
  py::object save_cmd = host::imported::saveCmd.get();
  py::object dev = host::getDevice(dObj.attr("sn"));
  py::object type = dev.attr("product_type");
  if (is_panel(type)) {
    save_cmd(dev.attr("pk"), "DATA QUERY tablename=transaction,fielddesc=*,filter=*");
  } else if (eq(type, 11)) {
    reload_pos_log(dev, "PosLogStamp", "PosLogStampId", "CHECK POSLOG");
  } else if (eq(type, 12)) {
    reload_pos_log(dev, "FullLogStamp", "FullLogStampId", "CHECK FULLLOG");
  } else if (eq(type, 13)) {
    reload_pos_log(dev, "AllowLogStamp", "AllowLogStampId", "CHECK ALLOWLOG");
  } else {
    std::vector<std::pair<const char*, py::object>> changes{
        {eq(is_photo, 1) ? "capture_stamp" : "log_stamp", py::int_(0)}};
    add_activity(dev, changes);
    save_attributes(dev, changes);
    queue_check(dev, "CHECK LOG");
    host::sendRecCMD(dev);
  }
  return py::none();
}

namespace {

// "<date> <hh:mm>" + seconds from the date and minute parts of a period bound.
py::str period_bound(py::handle text, const char* seconds) {
  py::object day = text[py::slice(0, 10, 1)];
  py::object minute = text[py::slice(11, 16, 1)];
  return shared::percent((std::string("%s %s:") + seconds).c_str(), py::make_tuple(day, minute));
}

py::object reload_log_appoint_data_cmd(py::object dObj, py::object sdate, py::object enddate,
                                       py::object is_all, py::object cardno, py::object is_photo) {
  if (eq(is_all, "on")) {
    own::reloadLogDataCmd(dObj, is_photo);
    return py::none();
  }
  py::object dev = host::getDevice(dObj.attr("SN"));
  py::str start = period_bound(sdate, "00");
  py::str end = period_bound(enddate, "59");
  py::object type = dev.attr("product_type");

  if (is_panel(type)) {
    host::saveCmd(dev.attr("pk"), "DATA QUERY tablename=transaction,fielddesc=*,filter=NewRecord");
    return py::none();
  }
  if (eq(type, 11) || eq(type, 12) || eq(type, 13)) {
    py::object version = dev.attr("pushver");
    if (!shared::truthy(version)) return py::none();
    py::list parts = version.attr("split")(",");
    if (py::len(parts) < 2) return py::none();
    if (!(shared::to_int(parts[1]) > py::int_(0))) return py::none();
    require_single_field(start, "start date");
    require_single_field(end, "end date");
    require_single_field(cardno, "card number");
    host::saveCmd(dev.attr("pk"), shared::percent("COLL POSLOG START=%s\tEND=%s\tCARDNO=%s",
                                                    py::make_tuple(start, end, cardno)));
    return py::none();
  }
  if (shared::truthy(own::DevIdentity(dev, "push"))) {
    require_single_field(start, "start date");
    require_single_field(end, "end date");
    if (eq(is_photo, 0L)) {
      own::appendDevCmd(dev, shared::percent("DATA QUERY ATTLOG StartTime=%s\tEndTime=%s",
                                                py::make_tuple(start, end)));
    } else if (shared::truthy(host::DevIdentity_ex(dev.attr("pushver"), "2.3.0"))) {
      own::appendDevCmd(dev, shared::percent("DATA QUERY ATTPHOTO StartTime=%s\tEndTime=%s",
                                                py::make_tuple(start, end)));
    }
    return py::none();
  }
  // Without the push capability the log stamp is wound back to the start of the period
  // and the terminal restarted, so it uploads again from there.
  py::object stamp = host::OldEncodeTime(start);
  py::object current = dev.attr("LogStamp");
  // The stamp may be kept as text of digits; it is compared as the integer it holds.
  if (py::isinstance<py::str>(current)) current = shared::to_int(current);
  if (current > stamp) {
    save_attributes(dev, {{"LogStamp", stamp}});
    own::appendDevCmd(dev, "REBOOT");
  }
  return py::none();
}

// A bound of "date hh:mm" or "date hh:mm:ss" as "YYYY-MM-DD hh:mm:ss".
py::str proof_bound(py::handle text) {
  py::object value = py::reinterpret_borrow<py::object>(text);
  if (py::len(value.attr("split")(":")) <= 2) value = value + py::str(":00");
  py::object parsed =
      host::datetime.attr("datetime").attr("strptime")(value, "%Y-%m-%d %H:%M:%S");
  return shared::to_str(parsed);
}

py::object attdata_proof_cmd(py::object dObj, py::object sdate, py::object enddate) {
  py::str start = proof_bound(sdate);
  py::str end = proof_bound(enddate);
  own::appendDevCmd(dObj, shared::percent("VERIFY SUM ATTLOG StartTime=%s\tEndTime=%s",
                                             py::make_tuple(start, end)));
  return py::none();
}

}  // namespace

const Own own::reloadDataCmd{"reloadDataCmd", "dObj, /", shared::body<&reload_data_cmd>};
const Own own::reloadLogDataCmd{"reloadLogDataCmd", "dObj, is_photo=0",
                                shared::body<&reload_log_data_cmd>};
const Own own::reloadLogAppointDataCmd{"reloadLogAppointDataCmd",
                                       "dObj, sdate, enddate, is_all, cardno='', is_photo=0",
                                       shared::body<&reload_log_appoint_data_cmd>};
const Own own::attdataProofCmd{"attdataProofCmd", "dObj, sdate, enddate",
                               shared::body<&attdata_proof_cmd>};

}  // namespace orderloom
