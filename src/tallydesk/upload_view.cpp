// The upload view `cdata`: device gate, the GET answers (verify-data hook, card query,
// per-PIN hand-back, option handshake), the POST road (body decoding, table detection,
// host hooks) and the dispatch by upload table, the upload-state rule, the device save and
// the catch-all; and `CheckTable`, which names the upload table of a request.
#include <string>

#include "attendance_upload.hpp"
#include "biodata_hand_back.hpp"
#include "cache_outage.hpp"
#include "core/table_lines.hpp"
#include "core/upload_lines.hpp"
#include "device_gate.hpp"
#include "device_info.hpp"
#include "device_save.hpp"
#include "error_log.hpp"
#include "host_names.hpp"
#include "location_upload.hpp"
#include "lookup_helpers.hpp"
#include "operation_upload.hpp"
#include "option_handshake.hpp"
#include "photo_uploads.hpp"
#include "realtime_events.hpp"
#include "reply_and_clock.hpp"
#include "server_failures.hpp"
#include "table_data_upload.hpp"
#include "tallydesk.hpp"
#include "told_stamps.hpp"
#include "upload_progress.hpp"
#include "upload_view.hpp"

namespace tallydesk {
namespace {

bool query_has(py::handle query, const char* key) { return query.attr("__contains__")(key).cast<bool>(); }

bool query_equals(py::handle query, const char* key, const char* value) {
  py::object v = query.attr("get")(key);
  return shared::equals(v, py::str(value));
}

}  // namespace

py::object check_table(py::handle request) {
  py::object query = request.attr("GET");
  std::optional<std::string> table_value;
  if (query_has(query, "table")) table_value = shared::to_std_string(query.attr("get")("table"));
  std::optional<std::string_view> table_view;
  if (table_value) table_view = *table_value;
  std::string name = core::check_table(table_view, query_has(query, "Stamp"), query_has(query, "OpStamp"),
                                       query_has(query, "PhotoStamp"), query_has(query, "FPImage"));
  return py::str(name);
}

namespace {

// The upload view answers nothing (an empty reply) where a hook gave None.
py::object reply_text(const py::object& resp) { return resp.is_none() ? py::object(py::str("")) : resp; }

// What the POST road leaves for the frame's tail.
struct PostState {
  py::object table = py::str("");
  py::object okc = py::int_(0);
  bool return_at_once = false;
};

// The body as the console shows it: passwords, cards and payloads masked.
py::object console_body(py::handle body) {
  if (shared::is_str(body)) return py::str(core::mask_table_text(shared::to_std_string(body)));
  if (shared::is_bytes(body)) return py::bytes(core::mask_table_text(shared::bytes_view(body)));
  return py::reinterpret_borrow<py::object>(body);
}

py::object current_table(py::handle request) { return own::CheckTable(request); }

std::string table_text(py::handle table) { return shared::to_std_string(table); }

// One POST on its way through the road table: the request, the device record, the body and
// what the roads before the table worked out, with the reply and the frame's state to fill.
struct Upload {
  py::handle request;
  py::handle device;
  py::object raw;   // the body as sent
  py::object body;  // decoded into text, except for attendance photos
  py::object get_comm_setting;
  py::object new_record;  // whether an unknown person may be enrolled from this upload
  long debug;
  py::object& resp;
  PostState& st;
};

// Host hooks: a verification request or an authentication request from the terminal; the
// frame writes the hook's reply at once.
void verify_data_hook(Upload& up) {
  up.resp = host::processBackgroundServer(up.request, up.device);
  up.st.return_at_once = true;
}

void auth_hook(Upload& up) {
  up.resp = host::processAuthServer(up.request, up.device);
  up.st.return_at_once = true;
}

// Punches: "OK:<stored>" or "ERROR:<failed>". A terminal that still waits for registration
// enrolls no unknown person.
void attendance_road(Upload& up) {
  py::object registration =
      up.get_comm_setting("enable_registration", py::arg("company_id") = up.device.attr("company_id"));
  if (shared::truthy(registration) && !shared::truthy(up.device.attr("is_registration"))) {
    up.new_record = py::bool_(false);
  }
  own::pack_cmd_handler(up.request, up.device);
  told::prove(up.device, up.body);
  py::object result = own::save_transaction(up.request, up.device, up.body, py::arg("new_record") = up.new_record);
  py::sequence pair = py::reinterpret_borrow<py::sequence>(result);
  up.st.okc = pair[0];
  py::object failed = pair[1];
  if (failed > py::int_(0)) {
    up.resp = shared::percent("ERROR:%d\n", failed);
  } else {
    up.resp = shared::percent("OK:%d\n", up.st.okc);
  }
  if (up.debug > 0) shared::print_tuple("[save_transaction]Resp:", up.resp);
}

void operation_road(Upload& up) {
  up.resp = upload::operation_branch(up.request, up.device, up.body, up.new_record);
}

void error_log_road(Upload& up) {
  upload::error_log_branch(up.device, up.body);
  up.resp = py::str("OK:0\n");
}

void work_code_road(Upload& up) {
  upload::work_code_branch(up.body);
  up.resp = py::str("OK\n");
}

void attendance_photo_road(Upload& up) {
  up.resp = upload::attendance_photo_branch(up.request, up.device, up.resp);
}

// Device information posted as a form: shown with DEBUG on, nothing stored, empty reply.
void device_info_road(Upload& up) {
  if (shared::truthy(shared::setting_or(ns(), "DEBUG", py::int_(0)))) {
    shared::print_tuple("deviceinfo==", up.request.attr("POST"));
  }
}

void options_road(Upload& up) {
  own::saveDevInfo(up.device, up.body.attr("replace")(",", "\n"));
  up.resp = py::str("OK\n");
}

// Acknowledged without anything to store: real-time states and signal tests.
void acknowledge_road(Upload& up) { up.resp = py::str("OK"); }

// Real-time events; the device's log stamp only moves forward.
void realtime_log_road(Upload& up) {
  told::raise_stamp(up.device, "log_stamp", own::save_rtlog(up.request, up.device, up.body, up.new_record));
  up.resp = py::str("OK");
}

void table_data_road(Upload& up) { up.resp = own::saveAccTableData(up.request, up.device); }

void location_road(Upload& up) {
  up.resp = py::str("OK");
  if (shared::truthy(own::FieldIsExist("gps_location", host::Terminal.get()))) {
    py::object result = own::saveLocationData(up.request, up.device, up.body);
    // Without a location model the store gives no text; the terminal still gets "OK".
    if (!result.is_none()) up.resp = result;
  } else {
    shared::print_tuple("[*]Location fixes not stored, the device record keeps no position:",
                        up.device.attr("sn"));
  }
}

// Fingerprint images leave the reply as it was (empty).
void fingerprint_image_road(Upload& up) { upload::fingerprint_image_branch(up.request, up.device); }

// No road takes this table: the terminal gets its "OK" (it would resend otherwise), and the
// console says what was not stored.
void unknown_table_road(Upload& up) {
  if (shared::truthy(up.body)) {
    shared::print_tuple("[*]cdata: upload of an unknown table not stored:", up.st.table, up.device.attr("sn"),
                        shared::builtin("len")(up.raw));
  }
  up.resp = py::str("OK");
}

// How a road recognises its upload.
enum class Match {
  kQueryValue,  // the query's `name` key equals `other`
  kTable,       // the table named at the start of the road is `name` (or `other`)
  kTableNow,    // CheckTable, asked again at this point, names `name`
  kQueryKey,    // the query carries the key `name`
};

struct Road {
  Match match;
  const char* name;
  const char* other;  // the second table name, or the expected query value; may be null
  void (*handle)(Upload&);
};

// The roads in the order they are tried; the first that recognises the upload takes it. The
// order is part of the behaviour: the hooks come before any table, two roads ask CheckTable
// again where they are reached, and fingerprint images are known by a query key only after
// every table has been ruled out.
constexpr Road kRoads[] = {
    {Match::kQueryValue, "type", "PostVerifyData", &verify_data_hook},
    {Match::kQueryValue, "AuthType", "device", &auth_hook},
    {Match::kTable, "ATTLOG", nullptr, &attendance_road},
    {Match::kTable, "OPERLOG", nullptr, &operation_road},
    {Match::kTable, "ERRORLOG", "errorlog", &error_log_road},
    {Match::kTableNow, "WORKCODE", nullptr, &work_code_road},
    {Match::kTable, "ATTPHOTO", nullptr, &attendance_photo_road},
    {Match::kTable, "deviceinfo", nullptr, &device_info_road},
    {Match::kTable, "options", nullptr, &options_road},
    {Match::kTable, "rtstate", "rtstatefortcp", &acknowledge_road},
    {Match::kTable, "rtlog", nullptr, &realtime_log_road},
    {Match::kTableNow, "tabledata", nullptr, &table_data_road},
    {Match::kTable, "testsignal", nullptr, &acknowledge_road},
    {Match::kTable, "LOCATION_INFO", nullptr, &location_road},
    {Match::kQueryKey, "FPImage", nullptr, &fingerprint_image_road},
};

bool recognises(const Road& road, const std::string& table, py::handle request, py::handle query) {
  switch (road.match) {
    case Match::kQueryValue:
      return query_equals(query, road.name, road.other);
    case Match::kTable:
      return table == road.name || (road.other && table == road.other);
    case Match::kTableNow:
      return shared::equals(current_table(request), py::str(road.name));
    case Match::kQueryKey:
      return query_has(query, road.name);
  }
  return false;
}

// The POST road: the body decoded, the console's view of it, the enrollment setting, then
// the road that takes the upload.
void post_road(py::handle request, py::handle device, py::object& resp, PostState& st) {
  shared::Namespace& names = ns();
  long debug = shared::debug_level(names);
  py::object query = request.attr("GET");

  py::object raw = request.attr("body");
  st.okc = py::int_(0);
  py::object body = raw;
  if (!shared::equals(current_table(request), py::str("ATTPHOTO"))) {
    body = shared::decode_device_text(raw);
  }
  st.table = current_table(request);
  std::string table = table_text(st.table);

  if (debug != 0) {
    if (table != "ATTPHOTO" && !body.contains(py::str("USERPIC")) && !body.contains(py::str("BIOPHOTO"))) {
      shared::print(shared::percent("rawdata from device %s %s",
                                    py::make_tuple(device.attr("sn"), st.table)));
      if (debug == 1) shared::print(console_body(body));
    }
    if (debug > 1) shared::print(console_body(body));
  }

  py::object get_comm_setting = host::get_comm_setting.get();
  py::object new_record;
  if (shared::multi_company(names)) {
    new_record = get_comm_setting("enable_employee_upload", 0,
                                  py::arg("company_id") = device.attr("company_id"));
  } else {
    new_record = get_comm_setting("enable_employee_upload", 0);
  }

  Upload up{request, device, raw, body, get_comm_setting, new_record, debug, resp, st};
  for (const Road& road : kRoads) {
    if (recognises(road, table, request, query)) {
      road.handle(up);
      return;
    }
  }
  unknown_table_road(up);
}

py::object cdata(py::object request) {
  if (py::object refused = failures::refuse_unreadable(request, "cdata", "ERROR\n")) return refused;
  // The per-line console lines of the upload are capped for the whole request.
  shared::ConsoleBudget console;
  shared::Namespace& names = ns();
  py::object get_options = host::imported::getoptionsAttParam.get();
  py::object resp = py::str("");
  py::object response = host::head_response();

  bool early_return = false;
  py::object exc = shared::catch_exception([&] {
    py::object device = own::checkDevice(request, response);
    std::string method = shared::to_std_string(request.attr("method"));
    if (device.is_none()) {
      if (method == "POST") {
        // Answered "OK" so that a refused terminal does not resend forever; its row records
        // that its stamps must be told again, so that the upload is sent again once it is
        // served (where the row cannot be written, the terminal is answered "ERROR" on a
        // reply of its own and sends again).
        response = host::head_response();
        told::hold(request);
        resp = py::str("OK\n");
        shared::set_content_length(response, 3);
        response.attr("write")(resp);
      }
      early_return = true;
      return;
    }
    if (shared::debug_level(names) > 1) {
      shared::print_tuple("/qullo/cdata request is coming", device.attr("sn"));
    }
    py::object query = request.attr("GET");
    bool is_post = false;
    PostState st;
    if (query_has(query, "action")) {
      resp = py::str("OK\n");
    } else if (method == "GET") {
      if (query_equals(query, "type", "PostVerifyData")) {
        resp = host::processBackgroundServer(request, device);
        write_reply(response, reply_text(resp));
        early_return = true;
        return;
      }
      if (query_has(query, "CARD")) {
        resp = py::str("");
        write_reply(response, reply_text(resp));
        early_return = true;
        return;
      }
      if (query_has(query, "PIN")) {
        py::object data = own::getBioDataForDevice(request, device);
        // No person with that PIN: an empty reply rather than a failure.
        resp = data.is_none() ? py::object(py::str("")) : data;
      } else {
        told::at_handshake(device);
        py::object params = get_options(device);
        resp = upload::option_block(device, params);
      }
    } else if (method == "POST") {
      is_post = true;
      post_road(request, device, resp, st);
      if (st.return_at_once) {
        write_reply(response, reply_text(resp));
        early_return = true;
        return;
      }
    }
    if (is_post) {
      py::object mconst = host::mconst.get();
      py::object state = device.attr("state");
      if (!shared::equals(state, mconst.attr("TERMINAL_DISABLE")) &&
          (!shared::equals(st.table, py::str("ATTLOG")) || st.okc > py::int_(5))) {
        device.attr("state") = mconst.attr("TERMINAL_UPLOAD");
      }
    }
    own::checkAndSave(device);
  });
  if (exc) {
    // The cache's outage says itself; what was not stored for the state of the server is
    // one line even without DEBUG.
    if (!outage::cache_down(exc)) {
      const bool debug = shared::debug_level(names) != 0;
      if (debug || failures::server_failure(exc)) shared::print_tuple("cdata request error=", exc);
      if (debug) shared::print_traceback(exc);
    }
    resp = py::str("ERROR\n");
    early_return = false;
  }
  if (early_return) return response;
  write_reply(response, reply_text(resp));
  return response;
}

}  // namespace

const Own own::CheckTable{"CheckTable", "request", shared::body<&check_table>};
const Own own::cdata{"cdata", "request", shared::body<&tallydesk::cdata>, nullptr,
                     shared::csrf_exempt()};

}  // namespace tallydesk
