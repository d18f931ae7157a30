// The table-data upload of access-control panels: `saveAccTableData` decodes the body, reads
// the table name and the device's count, and hands the body to the handler of the table;
// the reply echoes the table name and the count ("user=12"), or is "OK" for the face and
// error-log tables. Here are the frame and the person, transaction, photo and error-log
// tables; the template tables are in template_tables.cpp.
//
// A handler ends at its first failure that it does not handle itself; the lines before stay
// stored and the device still gets the frame's reply.
#include <string>

#include "core/table_lines.hpp"
#include "error_log.hpp"
#include "host_names.hpp"
#include "realtime_events.hpp"
#include "server_failures.hpp"
#include "table_data_upload.hpp"
#include "table_records.hpp"
#include "tallydesk.hpp"
#include "template_tables.hpp"
#include "user_upload.hpp"

namespace tallydesk::tables {

namespace {


// A communication setting, for the device's company in multi-company mode; without
// `fallback` the host's own default applies.
py::object comm_setting(const char* key, py::handle device, py::handle fallback = py::handle()) {
  shared::Namespace& names = ns();
  py::object get = host::get_comm_setting.get();
  py::dict kw;
  if (shared::multi_company(names)) kw["company_id"] = device.attr("company_id");
  if (fallback) return get(key, fallback, **kw);
  return get(key, **kw);
}

// Person records: each line's seven fields go to save_user with the formatted PIN.
py::object user_table(const Upload& up, py::object resp) {
  shared::Namespace& names = ns();
  py::object upload_card = comm_setting("enable_card_upload", up.device, py::int_(1));
  py::object area = up.device.attr("area");
  if (!shared::truthy(area) || shared::truthy(area.attr("is_default"))) return resp;
  py::object registration = comm_setting("enable_registration", up.device);
  if (shared::truthy(registration) && !shared::truthy(up.device.attr("is_registration"))) return resp;

  const bool with_device = shared::truthy(up.new_record);
  for (std::string_view line : core::split_lf(up.text)) {
    if (line.empty()) continue;
    py::dict fields = record_fields(line);
    py::object raw_pin = fields[py::str("pin")];
    py::object pin;
    bool disabled = false;
    py::object bad_pin = shared::catch_exception([&] {
      pin = host::formatPIN(raw_pin);
      disabled = shared::contains(shared::setting(names, "DISABLED_PINS"), pin);
    });
    if (bad_pin) return py::str("formatPin");
    if (disabled) continue;
    py::object emp = find_person(pin, up, with_device);
    py::dict flds;
    flds["PIN"] = pin;
    flds["Name"] = fields[py::str("name")];
    flds["Passwd"] = fields[py::str("password")];
    flds["Card"] = fields[py::str("cardno")];
    flds["Grp"] = fields[py::str("group")];
    flds["Pri"] = fields[py::str("privilege")];
    flds["Verify"] = fields[py::str("verify")];
    flds["TZ"] = py::int_(1);
    // save_user belongs to the personnel upload; it is found by name when the line runs.
    py::object failure = shared::catch_exception([&] {
      own::save_user(up.device, pin, emp, flds, py::arg("update_card") = upload_card);
    });
    failures::reraise_server_failure(failure);
    if (failure) shared::print_tuple_capped("saveAccData=", failure);
  }
  return resp;
}

// Extended person records: first and last names of the device company's employees.
void extuser_table(const Upload& up) {
  if (!shared::truthy(comm_setting("enable_name_upload", up.device, py::int_(1)))) return;
  py::object employees = host::Employee.attr("objects");
  for (std::string_view line : core::split_lf(up.text)) {
    if (line.empty()) continue;
    py::dict fields = record_fields(line);
    py::object pin = fields[py::str("pin")];
    py::object selected = employees.attr("filter")(py::arg("emp_code") = pin,
                                                   py::arg("company_id") = up.device.attr("company_id"));
    py::object first = selected.attr("first")();
    if (first.is_none()) continue;
    py::object first_name = fields[py::str("firstname")];
    py::object last_name = fields[py::str("lastname")];
    if (shared::truthy(first_name) && shared::not_equal(first_name, first.attr("first_name"))) {
      selected.attr("update")(py::arg("first_name") = first_name);
    }
    if (shared::truthy(last_name) && shared::not_equal(last_name, first.attr("last_name"))) {
      selected.attr("update")(py::arg("last_name") = last_name);
    }
  }
}

// Access events: the whole body to the real-time event store.
void transaction_table(const Upload& up, py::handle body) {
  py::object failure = shared::catch_exception(
      [&] { own::save_rtlog(up.request, up.device, body, up.new_record); });
  failures::reraise_server_failure(failure);
  if (failure) shared::print_tuple("0000000", failure);
}

py::dict photo_fields(std::string_view items, core::PhotoTable table) {
  py::dict out;
  for (const auto& [key, value] : core::photo_items(items, table)) out[shared::to_py_str(key)] = shared::to_py_str(value);
  return out;
}

// User and biometric photos: the items after each line's table word to the host's stores.
void photo_table(const Upload& up, core::PhotoTable table) {
  const bool with_device = shared::truthy(up.new_record);
  for (std::string_view line : core::split_lf(up.text)) {
    auto items = core::after_first_blank(line);
    if (!items) shared::raise(PyExc_IndexError, "list index out of range");
    py::dict fields = photo_fields(*items, table);
    if (table == core::PhotoTable::kUserPic) {
      host::savePhoto(up.device, fields);
    } else {
      py::object emp = find_person(fields[py::str("PIN")], up, with_device);
      host::saveAdPhoto(up.device, fields, emp);
    }
  }
}

// Attendance photos: the items before each line's first blank.
void attendance_photo_table(const Upload& up) {
  for (std::string_view line : core::split_lf(up.text)) {
    host::saveAccPhoto(photo_fields(core::before_first_blank(line), core::PhotoTable::kAttPhoto));
  }
}

// Error records: each piece to line2error_log; a failing line costs only itself.
void error_log_table(const Upload& up) {
  shared::Namespace& names = ns();
  for (std::string_view line : core::split_lf(up.text)) {
    py::object failure = shared::catch_exception([&] { own::line2error_log(up.device, shared::to_py_str(line)); });
    failures::reraise_server_failure(failure);
    if (failure && shared::equals(shared::setting(names, "DEBUG"), py::int_(1))) {
      shared::print_traceback_capped("Traceback (line2error_log)", failure);
    }
  }
}

}  // namespace

py::object save_acc_table_data(py::object request, py::object device) {
  shared::Namespace& names = ns();
  py::str body = shared::decode(request.attr("body"), "utf-8");
  py::object query = request.attr("GET");
  py::object table = query.attr("get")("tablename", "");
  py::object count = shared::to_int(query.attr("get")("count", 0));
  Upload up{request, device, comm_setting("enable_employee_upload", device, py::int_(0)),
            shared::to_std_string(body)};

  if (shared::equals(shared::setting(names, "DEBUG"), py::int_(1))) {
    // Passwords, cards and payloads never reach the console.
    shared::catch_exception([&] {
      shared::print_tuple("saveAccTableData", table);
      shared::print(py::str(core::mask_table_text(up.text)));
    });
  }

  py::object resp = shared::percent("%s=%s", py::make_tuple(table, count));
  // What the body holds that cannot be stored is passed over; what the server did not
  // store for its own state is not answered as stored.
  failures::reraise_server_failure(shared::catch_exception([&] {
    auto is = [&](const char* name) { return shared::equals(table, py::str(name)); };
    if (is("user")) {
      resp = user_table(up, resp);
    } else if (is("extuser")) {
      extuser_table(up);
    } else if (is("transaction")) {
      transaction_table(up, body);
    } else if (is("templatev10")) {
      fingerprint_table(up);
    } else if (is("fvtemplate")) {
      vein_table(up);
    } else if (is("facev7")) {
      resp = py::str("OK");
      face_table(up);
    } else if (is("userpic")) {
      photo_table(up, core::PhotoTable::kUserPic);
    } else if (is("biophoto")) {
      photo_table(up, core::PhotoTable::kBioPhoto);
    } else if (is("ATTPHOTO")) {
      attendance_photo_table(up);
    } else if (shared::equals(table.attr("lower")(), py::str("errorlog"))) {
      resp = py::str("OK");
      error_log_table(up);
    } else if (is("biodata")) {
      biodata_table(up);
    }
  }));
  return resp;
}

}  // namespace tallydesk::tables

namespace tallydesk {

const Own own::saveAccTableData{"saveAccTableData", "request, device",
                                shared::body<&tables::save_acc_table_data>};

}  // namespace tallydesk
