// Operation-data intake of users, templates and photos: `lineToUser` (gates, field map, PIN,
// person look-up and the dispatch to the kind branches) and `save_user` (an uploaded user
// record compared field by field with the stored person and written back by one UPDATE).
#include <optional>
#include <string>
#include <vector>

#include "core/personnel_lines.hpp"
#include "host_names.hpp"
#include "lookup_helpers.hpp"
#include "operation_log.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"
#include "template_upload.hpp"
#include "user_upload.hpp"

namespace tallydesk {
namespace personnel {

namespace {


bool debug_on() { return shared::debug_level(ns()) != 0; }

// The key of a field map, or a null object when the map lacks it.
py::object field(py::handle flds, const char* key) {
  py::str k(key);
  if (!shared::contains(flds, k)) return py::object();
  return flds[k];
}

// flds[key], failing as a missing key fails.
py::object required(py::handle flds, const char* key) { return flds[py::str(key)]; }

py::object int_or_zero(py::handle flds, const char* key) {
  py::object value = py::int_(0);
  shared::catch_exception([&] { value = shared::to_int(required(flds, key)); });
  return value;
}

// Keys whose values are never printed: passwords, cards and template or photo payloads.
bool is_masked_key(const std::string& key) {
  static const char* const kKeys[] = {"Passwd", "Password", "Card",    "CardNo", "TMP",
                                      "Tmp",    "Template", "Content", "Face"};
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// A console copy of a field map: passwords, cards and template or photo payloads masked.
py::object masked_fields(py::handle flds) {
  if (!py::isinstance<py::dict>(flds)) return py::reinterpret_borrow<py::object>(flds);
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(flds)) {
    py::object value = py::reinterpret_borrow<py::object>(item.second);
    if (py::isinstance<py::str>(item.first) && is_masked_key(shared::to_std_string(item.first)) &&
        shared::truthy(value)) {
      value = py::str("***");
    }
    out[item.first] = value;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The uploaded user record
// ---------------------------------------------------------------------------------------

// A validity date read by positions: YYYY-MM-DD when `dashed`, else YYYYMMDD; what follows
// the day is ignored. Fails as int() and datetime() fail.
py::object parse_validity(py::handle text, bool dashed) {
  auto piece = [&](int start, int end) { return shared::to_int(text[py::slice(start, end, 1)]); };
  py::object year = piece(0, 4);
  py::object month = dashed ? piece(5, 7) : piece(4, 6);
  py::object day = dashed ? piece(8, 10) : piece(6, 8);
  return host::datetime.attr("datetime")(year, month, day);
}

// The columns an uploaded user record changes, in the order they were found, with their
// values; `sync` says whether the change must reach the person's other terminals.
struct Update {
  py::object emp;
  std::vector<std::string> columns;
  py::list values = py::list();
  bool sync = false;

  // One changed column; `set_on_record` also sets it on the in-memory person.
  void add(const char* column, py::handle value, bool set_on_record, bool sync_change) {
    columns.emplace_back(column);
    values.append(value);
    if (set_on_record) emp.attr(column) = value;
    if (sync_change) sync = true;
  }
};

// The fields of the record the comparison reads, as the person's columns take them.
struct UploadedUser {
  py::object name = py::str("");
  py::object raw_passwd;  // "0" means no password
  py::object passwd;
  py::object card = py::str("");
  py::object group;
  py::object time_zone;
  py::object privilege;
};

UploadedUser read_user_fields(py::handle flds) {
  UploadedUser user;
  shared::catch_exception([&] { user.name = required(flds, "Name").attr("strip")(); });
  user.raw_passwd = required(flds, "Passwd");
  user.passwd = shared::equals(user.raw_passwd, py::str("0")) ? py::object(py::str("")) : user.raw_passwd;
  shared::catch_exception([&] { user.card = own::cardToNum(required(flds, "Card")); });
  user.group = int_or_zero(flds, "Grp");
  user.time_zone = field(flds, "TZ");
  if (!user.time_zone) user.time_zone = py::str("0000000000000000");
  user.privilege = int_or_zero(flds, "Pri");
  return user;
}

// Name, password, privilege, card, group, time zone and verify mode against the stored person.
void compare_fields(Update& u, const UploadedUser& user, py::handle flds, py::handle name_upload,
                    py::handle update_card) {
  py::object& emp = u.emp;
  const py::str empty("");
  // Name.
  if (shared::truthy(name_upload) && !shared::equals(user.name, empty) && !shared::equals(user.name, py::str("0")) &&
      shared::not_equal(user.name, emp.attr("first_name"))) {
    u.add("first_name", user.name, true, true);
  }
  // Password: taken over only while the server holds none.
  py::object stored_passwd = emp.attr("device_password");
  if (!shared::equals(user.passwd, empty) && shared::not_equal(user.passwd, stored_passwd)) {
    u.sync = true;
    if (!shared::truthy(stored_passwd) &&
        !shared::equals(user.passwd.attr("lower")(), py::str("none"))) {
      u.add("device_password", user.passwd, true, true);
    }
  }
  if (shared::equals(user.raw_passwd, py::str("0")) &&
      (!shared::truthy(stored_passwd) || shared::equals(stored_passwd, py::str("0")))) {
    u.add("device_password", empty, true, false);
  }
  // Privilege.
  py::object stored_priv = emp.attr("dev_privilege");
  if (shared::not_equal(user.privilege, stored_priv) || stored_priv.is_none()) {
    u.add("dev_privilege", user.privilege, true, true);
  }
  // Card.
  if (!shared::equals(user.card, empty) && shared::not_equal(user.card, emp.attr("card_no"))) {
    py::object lower = user.card.attr("lower")();
    if (!shared::equals(lower, py::str("[0000000000]")) && !shared::equals(lower, py::str("[]")) &&
        !shared::equals(lower, py::str("none")) && shared::truthy(update_card)) {
      u.add("card_no", user.card, true, true);
    }
  }
  // Group and time zone.
  if (shared::not_equal(user.group, emp.attr("acc_group"))) u.add("acc_group", user.group, true, false);
  if (shared::not_equal(user.time_zone, emp.attr("acc_timezone"))) u.add("acc_timezone", user.time_zone, true, false);
  // Verify mode, only when the record carries one.
  if (field(flds, "Verify")) {
    py::object verify = int_or_zero(flds, "Verify");
    if (shared::not_equal(verify, emp.attr("verify_mode"))) u.add("verify_mode", verify, true, true);
  }
}

// Validity dates, only when both are uploaded and the person model has them; dates that do
// not parse are stored as none. True when the record carries a start date at all.
bool compare_validity(Update& u, py::handle flds) {
  py::object start = field(flds, "StartDatetime");
  py::object end = field(flds, "EndDatetime");
  if (!start || !end || !shared::hasattr(host::Employee.get(), "validity_start")) return bool(start);
  auto no_date = [](py::handle v) { return shared::equals(v, py::str("19000100")) || shared::equals(v, py::str("0")); };
  if (no_date(start) || no_date(end)) {
    start = py::str("");
    end = py::str("");
  }
  const bool dashed = shared::contains(start, py::str("-"));
  py::object stored_start = u.emp.attr("validity_start");
  py::object stored_end = u.emp.attr("validity_end");
  py::object shown_start = py::str("");
  py::object shown_end = py::str("");
  if (!stored_start.is_none() && !stored_end.is_none()) {
    const char* fmt = dashed ? "%Y-%m-%d" : "%Y%m%d";
    shown_start = stored_start.attr("strftime")(fmt);
    shown_end = stored_end.attr("strftime")(fmt);
  }
  if (shared::equals(start, shown_start) && shared::equals(end, shown_end)) return true;
  py::object start_time = py::none();
  py::object end_time = py::none();
  py::object failure = shared::catch_exception([&] {
    start_time = parse_validity(start, dashed);
    end_time = parse_validity(end, dashed);
  });
  if (failure) {
    start_time = py::none();
    end_time = py::none();
    if (debug_on()) {
      shared::print_tuple("save_user=", failure);
      shared::print_tuple("data=", masked_fields(flds));
    }
  }
  u.add("validity_start", start_time, false, true);
  u.add("validity_end", end_time, false, true);
  return true;
}

// A change other terminals must hear of names the terminal it came from and the time; at
// debug level 3 the console lists it, secrets masked.
void stamp_synced_change(Update& u, py::handle device, shared::Namespace& n) {
  py::object sn = device.attr("sn");
  if (shared::not_equal(u.emp.attr("enroll_sn"), sn)) u.add("enroll_sn", sn, true, false);
  u.add("update_time", local_now(), false, false);
  if (shared::debug_level(n) == 3) {
    py::list names;
    py::list shown;
    for (std::size_t i = 0; i < u.columns.size(); ++i) {
      names.append(py::str(u.columns[i]));
      const bool secret = u.columns[i] == "device_password" || u.columns[i] == "card_no";
      shown.append(secret && shared::truthy(u.values[i]) ? py::object(py::str("***"))
                                                          : py::object(u.values[i]));
    }
    shared::print_tuple("save_user==", names, shown);
  }
  u.emp.attr("update_time") = local_now();
}

// Writes the changed columns with one UPDATE and drops the person's cached records; with
// validity dates in multi-company mode the person is read again.
void run_update(Update& u, py::handle device, py::handle pin, py::handle flds, bool dates_uploaded,
                bool multi, shared::Namespace& n) {
  std::string assignments;
  for (const std::string& column : u.columns) {
    if (!assignments.empty()) assignments += ",";
    assignments += column + "=%s";
  }
  // Column names come from the fixed lists above; every value is a bound parameter.
  const char* form = multi ? "update personnel_employee set %s where id='%s'"
                           : "update personnel_employee set %s where id=%s";
  py::object sql = shared::percent(form, py::make_tuple(py::str(assignments), u.emp.attr("id")));
  // The values as their columns hold them, by the rule of every other writer: a value a
  // column cannot hold (a group beyond the integer range) fails the record on every
  // database before anything is written.
  py::list column_names;
  for (const std::string& column : u.columns) column_names.append(py::str(column));
  py::object column_values = host::imported::column_values.get();
  py::object values = column_values("personnel_employee", column_names, u.values);
  py::object sn = device.attr("sn");
  own::marker_emp_trans(u.emp, sn);
  host::customSqlEx(sql, values);
  py::object unit = shared::setting(n, "UNIT");
  if (multi) {
    shared::cache_delete(n, shared::percent("%s_quillo_emp_PIN_%s_company_%s",
                                            py::make_tuple(unit, pin, device.attr("company_id"))));
  } else {
    shared::cache_delete(n, shared::percent("%s_quillo_emp_PIN_%s", py::make_tuple(unit, pin)));
  }
  shared::cache_delete(n, shared::percent("%s_quillo_emp_%s", py::make_tuple(unit, u.emp.attr("id"))));
  if (dates_uploaded && multi) {
    py::object by_pin = host::Employee.attr("objByPIN");
    py::object declared = by_pin.attr("__code__").attr("co_varnames");
    if (shared::contains(declared, py::str("employeeofdevice"))) {
      u.emp = by_pin(pin, device, py::arg("company_id") = device.attr("company_id"),
                     py::arg("employeeofdevice") = flds);
    } else {
      u.emp = by_pin(pin, device, py::arg("company_id") = device.attr("company_id"));
    }
  }
}

py::object save_user(py::object device, py::object pin, py::object emp, py::object flds,
                     py::object update_card) {
  shared::Namespace& n = ns();
  if (emp.is_none() || !shared::truthy(emp)) {
    py::dict args;
    args["pin"] = pin;
    return shared::percent("user_%(pin)s_not_exist", args);
  }
  const bool multi = shared::multi_company(n);
  const UploadedUser user = read_user_fields(flds);
  py::object get_comm_setting = host::get_comm_setting.get();
  py::object name_upload =
      multi ? get_comm_setting("enable_name_upload", 1, py::arg("company_id") = device.attr("company_id"))
            : get_comm_setting("enable_name_upload", 1);

  Update u{emp};
  compare_fields(u, user, flds, name_upload, update_card);
  const bool dates_uploaded = compare_validity(u, flds);
  if (!u.columns.empty() && u.sync) stamp_synced_change(u, device, n);
  if (!u.columns.empty()) run_update(u, device, pin, flds, dates_uploaded, multi, n);
  device.attr("upload_time") = local_now();
  return result_text("Employee Info_", u.emp);
}

}  // namespace


// ---------------------------------------------------------------------------------------
// The operation-data line intake
// ---------------------------------------------------------------------------------------

namespace {
// The innermost upload memo of the calling thread.
thread_local IntakeMemo* t_upload_memo = nullptr;

constexpr const char* kNoArea = "%s device.area is None";
constexpr const char* kDefaultArea = "%s device.area.is_default";
constexpr const char* kNoRegistration = "%s enable_registration=False,so cancel save";
constexpr const char* kRawData = "rawdata from device %s";
}  // namespace

IntakeMemo::IntakeMemo(py::handle device, bool for_upload)
    : device_(py::reinterpret_borrow<py::object>(device)), multi_(shared::multi_company(ns())), for_upload_(for_upload) {
  if (!for_upload_) return;
  outer_ = t_upload_memo;
  t_upload_memo = this;
}

IntakeMemo::~IntakeMemo() {
  if (for_upload_) t_upload_memo = outer_;
}

IntakeMemo* IntakeMemo::of_upload(py::handle device) {
  for (IntakeMemo* m = t_upload_memo; m; m = m->outer_) {
    if (m->device_.is(device)) return m;
  }
  return nullptr;
}

bool IntakeMemo::admits() {
  if (!gates_read_) {
    py::object sn = device_.attr("sn");
    py::object area = device_.attr("area");
    const char* kind = nullptr;
    bool admits = false;
    if (area.is_none()) {
      kind = kNoArea;
    } else if (shared::truthy(area.attr("is_default"))) {
      kind = kDefaultArea;
    } else {
      py::object get_comm_setting = host::get_comm_setting.get();
      py::object registration =
          multi_ ? get_comm_setting("enable_registration", py::arg("company_id") = device_.attr("company_id"))
                 : get_comm_setting("enable_registration");
      admits = !(shared::truthy(registration) && !shared::truthy(device_.attr("is_registration")));
      // Only multi-company mode names the refusal, and only with DEBUG on.
      if (!admits && multi_ && debug_on()) kind = kNoRegistration;
    }
    refusal_ = kind ? py::object(shared::percent(kind, sn)) : py::object();
    refusal_kind_ = kind;
    admits_ = admits;
    gates_read_ = true;
  }
  if (refusal_) shared::print_capped(refusal_kind_, refusal_);
  return admits_;
}

py::object IntakeMemo::card_upload() {
  if (!card_read_) {
    py::object get_comm_setting = host::get_comm_setting.get();
    card_upload_ = multi_ ? get_comm_setting("enable_card_upload", 1, py::arg("company_id") = device_.attr("company_id"))
                          : get_comm_setting("enable_card_upload", 1);
    card_read_ = true;
  }
  return card_upload_;
}

bool line_without_fields(std::string_view line) {
  const core::KindLine split = core::split_kind(line);
  return !split.fields && split.kind != "OPLOG";
}

py::object no_fields_error() {
  return shared::builtin("ValueError")("operation-data line without fields");
}


namespace {

py::object line_to_user(py::object device, py::object line, py::object new_record) {
  shared::Namespace& n = ns();
  const std::string text = shared::to_std_string(line);
  const core::KindLine split = core::split_kind(text);
  const std::string kind(split.kind);
  if (kind == "OPLOG") {
    if (!split.fields) shared::raise(PyExc_ValueError, "operation-log line without fields");
    return own::lineToOpLog(device, shared::to_py_str(*split.fields));
  }

  // The settings and gates of the upload under way for this device, else of this line.
  std::optional<IntakeMemo> own;
  IntakeMemo* memo = IntakeMemo::of_upload(device);
  if (!memo) memo = &own.emplace(device, false);
  if (!memo->admits()) return py::none();
  py::object upload_card = memo->card_upload();

  if (!split.fields) shared::reraise(no_fields_error());
  auto pieces = core::parse_field_pieces(*split.fields);
  if (!pieces) shared::raise(PyExc_ValueError, "operation-data line with too many fields");
  py::dict flds;
  for (const auto& [key, value] : *pieces) flds[py::str(key)] = shared::to_py_str(value);

  py::object format_pin = host::formatPIN.get();
  py::object pin;
  py::object refused;
  py::object failure = shared::catch_exception([&] {
    py::object raw = required(flds, "PIN");
    pin = format_pin(raw);
    if (shared::contains(shared::setting(n, "DISABLED_PINS"), pin)) {
      refused = shared::percent("DISABLED-%s", py::make_tuple(raw));
    }
  });
  if (failure) return py::str("formatPin");
  if (refused) return refused;

  if (kind == "USERPIC") {
    if (debug_on() && shared::console_turn(kRawData)) {
      shared::print_tuple(shared::percent(kRawData, device.attr("sn")), py::str(kind));
    }
    return host::savePhoto(device, flds);
  }

  py::object emp;
  const bool with_device = shared::truthy(new_record);
  if (shared::multi_company(n)) {
    py::object company = device.attr("company_id");
    emp = with_device ? own::getEmployee(pin, py::arg("Device") = device, py::arg("company_id") = company,
                                             py::arg("employee") = flds)
                      : own::getEmployee(pin, py::arg("company_id") = company, py::arg("employee") = flds);
  } else {
    emp = with_device ? own::getEmployee(pin, py::arg("Device") = device) : own::getEmployee(pin);
  }
  if (emp.is_none()) {
    shared::raise(PyExc_LookupError, "no person with PIN " + shared::to_std_string(pin));
  }
  py::object stored = emp.attr("emp_code");
  py::object device_pin = format_pin(pin);
  if (shared::not_equal(stored.attr("strip")(), device_pin)) {
    return py::str("Data mismatch [Device]{0} -> [DB]{1}").attr("format")(device_pin, stored);
  }

  if (kind == "USER") {
    return own::save_user(device, pin, emp, flds, py::arg("update_card") = upload_card);
  }
  if (kind == "FP") return fingerprint_branch(device, flds, emp);
  if (kind == "FACE" || kind == "FVEIN") return face_vein_branch(device, kind, flds, emp);
  if (kind == "BIODATA") return biodata_branch(device, flds, emp);
  if (kind == "BIOPHOTO") return biophoto_branch(device, kind, flds, emp);
  return py::str("UNKNOWN");
}

}  // namespace

}  // namespace personnel

const Own own::save_user{"save_user", "device, pin, emp, flds, update_card=False",
                         shared::body<&tallydesk::personnel::save_user>};
const Own own::lineToUser{"lineToUser", "device, line, new_record",
                          shared::body<&personnel::line_to_user>};

}  // namespace tallydesk
