// Access-control records: holiday and user-authorisation record texts for the host, and
// the removal of multi-card combinations and linkage rules from a panel.
#include <string>
#include <unordered_set>

#include "access_records.hpp"
#include "command_text.hpp"
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "option_commands.hpp"
#include "orderloom.hpp"
#include "table_deletion.hpp"

namespace orderloom {
namespace {

// One record per calendar day, each day once, in the order the days first occur.
py::object decode_holiday(py::object holidayset) {
  std::string result;
  std::unordered_set<long long> written;
  py::object timedelta = host::datetime.attr("timedelta");
  // Each item is an assignment whose holiday supplies start_date and duration_day.
  for (py::handle assignment : holidayset) {
    py::object holiday = assignment.attr("holiday");
    py::object start = holiday.attr("start_date");
    py::object days = holiday.attr("duration_day");
    // Days run from start_date up to start_date + duration_day - 1. A duration of 0 or less adds
    // no day.
    for (py::handle i : shared::builtin("range")(days)) {
      py::object day = start + timedelta(py::arg("days") = i);
      // The number has the form YYYYMMDD: 2024-03-05 gives 2024*10000 + 3*100 + 5 = 20240305. It
      // is both the record value and the duplicate key.
      long long number = day.attr("year").cast<long long>() * 10000 +
                         day.attr("month").cast<long long>() * 100 +
                         day.attr("day").cast<long long>();
      // A day that appears in overlapping holidays is written only at its first occurrence.
      if (!written.insert(number).second) continue;
      // Records are joined by CRLF, with no leading or trailing break.
      if (!result.empty()) result += "\r\n";
      result += core::holiday_record(number);
    }
  }
  return py::str(result);
}

py::object get_emp_timezone_cmd_str(py::object lvl, py::object emp, py::object AuthorizeDoorId,
                                    py::object device) {
  py::object pin = emp.attr("pin")();
  py::object timezone = lvl.attr("timeseg_id");
  // All three caller values are checked before they are formatted between the tab separators of
  // the record.
  require_single_field(pin, "PIN");
  require_single_field(timezone, "time zone id");
  require_single_field(AuthorizeDoorId, "door authorisation");
  // The record starts with CRLF, so several records can be concatenated directly.
  py::object record = shared::percent("\r\nPin=%s\tAuthorizeTimezoneId=%s\tAuthorizeDoorId=%s",
                                      py::make_tuple(pin, timezone, AuthorizeDoorId));
  // DevID is added only when a truthy device is given and its style passes is_style_26_to_28. A
  // falsy id is written as 1.
  if (shared::truthy(device) && is_style_26_to_28(device.attr("style"))) {
    py::object id = device.attr("id");
    if (!shared::truthy(id)) id = py::int_(1);
    record = shared::percent("%s\tDevID=%s", py::make_tuple(record, id));
  }
  return record;
}

py::object clear_multimcard(py::object objs) {
  for (py::handle combination : objs) {
    py::object door = combination.attr("door");
    py::object dev = door.attr("device");
    // Each combination's multimcard row is deleted by Index = its id, and then the panel's
    // multi-card option is set.
    own::delete_data(dev.attr("SN"), "multimcard",
                        shared::percent("Index=%d", py::make_tuple(combination.attr("id"))));
    // Other styles get a per-door option, e.g. Door2MultiCardOpenDoor=0 for door_no 2. Styles 26
    // to 28 get the device-wide UserWithMulCardOn=1 instead.
    if (!is_style_26_to_28(dev.attr("style"))) {
      own::set_options(dev.attr("SN"), shared::percent("Door%sMultiCardOpenDoor=0",
                                                          py::make_tuple(door.attr("door_no"))));
    } else {
      own::set_options(dev.attr("SN"), "UserWithMulCardOn=1");
    }
  }
  return py::none();
}

py::object del_linkage_trig(py::object sn, py::object objs) {
  std::string filter;
  for (py::handle rule : objs) {
    // Builds one Index line per rule, joined by CRLF, so a single deletion covers every rule.
    if (!filter.empty()) filter += "\r\n";
    filter += shared::percent("Index=%d", py::make_tuple(rule.attr("id"))).cast<std::string>();
  }
  // With no rules, nothing is queued.
  if (!filter.empty()) queue_table_deletion(sn, py::str("inoutfun"), py::str(filter));
  return py::none();
}

}  // namespace

// Each Own binds a function to its Python name and the signature text shown to callers.
const Own own::decode_holiday{"decode_holiday", "holidayset, /",
                              shared::body<&orderloom::decode_holiday>};
const Own own::getEmpTimezoneCmdStr{"getEmpTimezoneCmdStr",
                                    "lvl, emp, AuthorizeDoorId, device=None",
                                    shared::body<&get_emp_timezone_cmd_str>};
const Own own::clear_multimcard{"clear_multimcard", "objs, /",
                                shared::body<&orderloom::clear_multimcard>};
const Own own::del_linkage_trig{"del_linkage_trig", "sn, objs",
                                shared::body<&orderloom::del_linkage_trig>};

}  // namespace orderloom
