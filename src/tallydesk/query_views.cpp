// The answers of access-control panels to data-query, count and get-options commands
// (`querydata`), which always end with a full save of the device record, and the
// server-time request (`rtdata`), "DateTime=<stamp of the UTC clock>,ServerTZ=<zone>".
#include <string>

#include "query_views.hpp"

#include "cache_outage.hpp"
#include "device_gate.hpp"
#include "device_info.hpp"
#include "device_save.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "table_data_upload.hpp"
#include "server_failures.hpp"
#include "tallydesk.hpp"

namespace tallydesk {
namespace {

// The count field each table's answer fills, and whether a missing entry falls back on
// the `count` query key.
struct CountTarget {
  const char* table;
  const char* field;
  bool count_fallback;
};
constexpr CountTarget kCountTargets[] = {
    {"user", "user_count", false},
    {"transaction", "transaction_count", true},
    {"templatev10", "fp_count", true},
    {"facev7", "face_count", true},
    {"biophoto", "face_count", false},
};

// Stores the count a panel reports for one of its tables on the device record.
void store_count(py::handle device, py::handle query, py::handle table, py::handle body) {
  for (const CountTarget& target : kCountTargets) {
    if (!shared::equals(table, py::str(target.table))) continue;
    py::dict entries = host::lineToDict(body);
    py::str key(target.table);
    if (entries.contains(key)) {
      device.attr(target.field) = shared::to_int(entries[key]);
    } else if (target.count_fallback) {
      device.attr(target.field) = shared::to_int(query.attr("get")("count", 0));
    } else if (shared::equals(table, py::str("biophoto"))) {
      shared::raise(PyExc_KeyError, "biophoto");
    }
    return;
  }
}

// A panel's answer to a data query: stored, and acknowledged.
py::object take_query_answer(py::object request) {
  // The per-line console lines of the answer's parsers are capped for the whole request.
  shared::ConsoleBudget console;
  shared::Namespace& names = ns();
  py::object response = host::head_response();
  py::object reply = py::str("OK");
  py::object device = own::checkDevice(request, response);
  if (device.is_none()) return response;
  py::object query = request.attr("GET");
  py::object type = query.attr("get")("type", "");
  py::object table = query.attr("get")("tablename", "");
  py::str body = shared::decode(request.attr("body"), "utf-8");

  if (shared::equals(type, py::str("tabledata"))) {
    reply = own::saveAccTableData(request, device);
  } else if (shared::equals(type, py::str("count"))) {
    // A count that cannot be read (no entry, not a number) is not stored; the panel still
    // gets its reply rather than an error page.
    py::object failure = shared::catch_exception([&] { store_count(device, query, table, body); });
    if (failure) shared::print_tuple("[*]querydata: count answer not stored:", table, failure);
  } else if (shared::equals(type, py::str("options"))) {
    py::object text = body.attr("replace")("FirmVer", "FWVersion").attr("replace")(",", "\n");
    own::saveDevInfo(device, text, "type", request);
  }

  // With both keys gone the device save finds no interval and no previous copy, and saves
  // the whole record at once.
  shared::cache_delete(names, terminal_key("TERMINAL_CACHE_PREVIOUS", device.attr("sn")));
  shared::cache_delete(names, terminal_key("TERMINAL_CACHE_LAST_ACTIVITY", device.attr("sn")));
  own::checkAndSave(device);
  write_reply(response, reply);
  return response;
}

py::object querydata(py::object request) {
  if (py::object refused = failures::refuse_unreadable(request, "querydata", "ERROR")) return refused;
  return outage::or_error("querydata==", [&] { return take_query_answer(request); });
}

// A panel's real-time request: its clock, or an acknowledgement.
py::object realtime_answer(py::object request) {
  py::object response = host::head_response();
  py::object device = own::checkDevice(request, response);
  if (device.is_none()) return response;
  py::object type = request.attr("GET").attr("get")("type");
  py::object reply = py::str("OK");
  if (shared::equals(type, py::str("time"))) {
    py::object utc = host::datetime.attr("datetime").attr("utcnow")();
    py::object stamp = host::OldEncodeTime(utc.attr("strftime")("%Y-%m-%d %H:%M:%S"));
    py::object zone = host::makeTZAdj(device.attr("terminal_tz"));
    reply = shared::percent("DateTime=%s,ServerTZ=%s", py::make_tuple(stamp, zone));
  }
  write_reply(response, reply);
  return response;
}

py::object rtdata(py::object request) {
  if (py::object refused = failures::refuse_unreadable(request, "rtdata", "ERROR")) return refused;
  return outage::or_error("rtdata==", [&] { return realtime_answer(request); });
}

}  // namespace

const Own own::querydata{"querydata", "request", shared::body<&tallydesk::querydata>, nullptr,
                         shared::csrf_exempt()};
const Own own::rtdata{"rtdata", "request", shared::body<&tallydesk::rtdata>, nullptr,
                      shared::csrf_exempt()};

}  // namespace tallydesk
