// The upload view `cdata`: device gate, the GET answers (verify-data hook, card query,
// per-PIN hand-back, option handshake), the POST road (body decoding, table detection,
// host hooks) and the dispatch by upload table, the upload-state rule, the device save and
// the catch-all; and `CheckTable`, which names the upload table of a request.
#include <map>
#include <string>

#include "core/table_lines.hpp"
#include "core/upload_lines.hpp"
#include "upload.hpp"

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

py::object post_road(py::handle request, py::handle device, py::object& resp, PostState& st) {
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

  if (query_equals(query, "type", "PostVerifyData")) {
    resp = host::processBackgroundServer(request, device);
    st.return_at_once = true;
    return body;
  }
  if (query_equals(query, "AuthType", "device")) {
    resp = host::processAuthServer(request, device);
    st.return_at_once = true;
    return body;
  }

  if (table == "ATTLOG") {
    py::object registration =
        get_comm_setting("enable_registration", py::arg("company_id") = device.attr("company_id"));
    if (shared::truthy(registration) && !shared::truthy(device.attr("is_registration"))) {
      new_record = py::bool_(false);
    }
    own::pack_cmd_handler(request, device);
    py::object result = own::save_transaction(request, device, body,
                                                      py::arg("new_record") = new_record);
    py::sequence pair = py::reinterpret_borrow<py::sequence>(result);
    st.okc = pair[0];
    py::object failed = pair[1];
    if (failed > py::int_(0)) {
      resp = shared::percent("ERROR:%d\n", failed);
    } else {
      resp = shared::percent("OK:%d\n", st.okc);
    }
    if (debug > 0) shared::print_tuple("[save_transaction]Resp:", resp);
    return body;
  }
  if (table == "OPERLOG") {
    resp = upload::operation_branch(request, device, body, new_record);
    return body;
  }
  if (table == "ERRORLOG" || table == "errorlog") {
    upload::error_log_branch(device, body);
    resp = py::str("OK:0\n");
    return body;
  }
  if (shared::equals(current_table(request), py::str("WORKCODE"))) {
    upload::work_code_branch(body);
    resp = py::str("OK\n");
    return body;
  }
  if (table == "ATTPHOTO") {
    resp = upload::attendance_photo_branch(request, device, resp);
    return body;
  }
  if (table == "deviceinfo") {
    if (shared::truthy(shared::setting_or(names, "DEBUG", py::int_(0)))) {
      shared::print_tuple("deviceinfo==", request.attr("POST"));
    }
    return body;
  }
  if (table == "options") {
    own::saveDevInfo(device, body.attr("replace")(",", "\n"));
    resp = py::str("OK\n");
    return body;
  }
  if (table == "rtstate" || table == "rtstatefortcp") {
    resp = py::str("OK");
    return body;
  }
  if (table == "rtlog") {
    py::object stamp = own::save_rtlog(request, device, body, new_record);
    py::object current = device.attr("log_stamp");
    if (!shared::truthy(current) || shared::to_int(current) < stamp) {
      device.attr("log_stamp") = stamp;
    }
    resp = py::str("OK");
    return body;
  }
  if (shared::equals(current_table(request), py::str("tabledata"))) {
    resp = own::saveAccTableData(request, device);
    return body;
  }
  if (table == "testsignal") {
    resp = py::str("OK");
    return body;
  }
  if (table == "LOCATION_INFO") {
    resp = py::str("OK");
    if (shared::truthy(own::FieldIsExist("gps_location", host::Terminal.get()))) {
      py::object result = own::saveLocationData(request, device, body);
      // Without a location model the store gives no text; the terminal still gets "OK".
      if (!result.is_none()) resp = result;
    } else {
      shared::print_tuple("[*]Location fixes not stored, the device record keeps no position:",
                          device.attr("sn"));
    }
    return body;
  }
  if (query_has(query, "FPImage")) {
    upload::fingerprint_image_branch(request, device);
    return body;
  }
  // No branch takes this table: the terminal gets its "OK" (it would resend otherwise), and
  // the console says what was not stored.
  if (shared::truthy(body)) {
    shared::print_tuple("[*]cdata: upload of an unknown table not stored:", st.table, device.attr("sn"),
                        shared::builtin("len")(raw));
  }
  resp = py::str("OK");
  return body;
}

py::object cdata(py::object request) {
  // The per-line console lines of the upload are capped for the whole request.
  shared::ConsoleBudget console;
  shared::Namespace& names = ns();
  py::object get_options = host::quillo_utils.attr("getoptionsAttParam");
  py::object resp = py::str("");
  py::object response = host::head_response();

  bool early_return = false;
  py::object exc = shared::catch_exception([&] {
    py::object device = own::checkDevice(request, response);
    std::string method = shared::to_std_string(request.attr("method"));
    if (device.is_none()) {
      if (method == "POST") {
        py::object fresh = host::head_response();
        resp = py::str("OK\n");
        shared::set_content_length(fresh, 3);
        fresh.attr("write")(resp);
        response = fresh;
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
    if (shared::debug_level(names) != 0) {
      shared::print_tuple("cdata request error=", exc);
      shared::print_traceback(exc);
    }
    resp = py::str("ERROR\n");
    early_return = false;
  }
  if (early_return) return response;
  write_reply(response, reply_text(resp));
  return response;
}

}  // namespace

void register_upload_view(shared::FunctionRows& rows) {
  rows.def("CheckTable", "request", nullptr, &check_table);
  rows.def("cdata", "request", nullptr, [](py::object request) { return cdata(request); }, shared::csrf_exempt());
}

}  // namespace tallydesk
