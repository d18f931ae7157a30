// Real-time event lines of access-control panels: `save_rtlog` turns each CR LF line of an
// rtlog upload (or of a "transaction" table-data upload) into one attendance row for a
// known person or one unregistered-punch row for PIN "0", and hands each stored row to the
// host's hook. A punch that the attendance table already holds (its natural key of serial,
// PIN and punch time) counts as stored, so a panel that resends a batch after a partial
// failure does not fail on the punches that did arrive.
#include <optional>
#include <string>
#include <unordered_map>

#include "core/table_lines.hpp"
#include "core/upload_lines.hpp"
#include "host_names.hpp"
#include "lookup_helpers.hpp"
#include "realtime_events.hpp"
#include "reply_and_clock.hpp"
#include "server_failures.hpp"
#include "tallydesk.hpp"
#include "upload_line_text.hpp"

namespace tallydesk {
namespace {


// The value of the first key present in the field map, or a null object.
py::object first_of(const py::dict& fields, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    py::str k(key);
    if (fields.contains(k)) return fields[k];
  }
  return py::object();
}

bool text_is(py::handle value, const char* text) { return value && shared::equals(value, py::str(text)); }

bool text_in(py::handle value, std::initializer_list<const char*> texts) {
  for (const char* t : texts) {
    if (text_is(value, t)) return true;
  }
  return false;
}

// The punch date-time of a time text read at fixed positions; a text that does not read
// raises ValueError as int() and datetime() do.
py::object punch_time_of(py::handle time_text, py::handle datetime_cls) {
  std::string text = shared::to_std_string(time_text);
  core::PositionalTime t = core::read_positional_time(text, upload::interpreter_int);
  if (t.bad_piece >= 0) {
    shared::raise(PyExc_ValueError,
                  "invalid literal for int() with base 10: '" + std::string(t.piece) + "'");
  }
  const auto& v = t.values;
  return datetime_cls(v[0], v[1], v[2], v[3], v[4], v[5]);
}

// One event line as read: its fields, punch time, verification type, in/out state and PIN
// (as sent and as the host formats it).
struct EventLine {
  py::dict fields;
  py::object punch_time;
  py::object verify = py::int_(200);
  py::object state = py::int_(0);
  py::object raw_pin;
  py::object pin;
};

// Reads one event line; nothing when its event code or door address says it is no punch.
std::optional<EventLine> read_event_line(std::string_view line, const py::object& datetime_cls) {
  EventLine e;
  // Fields; a table-data line carries its table word before the first blank.
  std::string_view field_text = line;
  if (line.find("transaction") != std::string_view::npos) {
    auto after = core::after_first_blank(line);
    if (!after) shared::raise(PyExc_IndexError, "list index out of range");
    field_text = *after;
  }
  e.fields = host::lineToDict(shared::to_py_str(field_text));
  py::dict& fields = e.fields;

  // Time.
  py::object time_text;
  if (fields.contains("time_second")) {
    time_text = host::OldDecodeTime(fields["time_second"]);
  } else {
    time_text = fields[py::str("time")];
  }
  e.punch_time = punch_time_of(time_text, datetime_cls);

  // Event code rules.
  py::object event = first_of(fields, {"event", "EventType", "eventtype"});
  if (text_in(event, {"105", "214"})) return std::nullopt;
  if (text_in(event, {"220", "221", "12", "13"})) fields["pin"] = py::str("");

  // PIN, door address, verification and in/out state.
  e.raw_pin = fields[py::str("pin")];
  e.pin = host::formatPIN(e.raw_pin);
  if (text_is(event, "6") && fields.contains("eventaddr") &&
      text_in(fields["eventaddr"], {"101", "102", "103", "104", "105", "106", "107", "108"})) {
    return std::nullopt;
  }
  if (py::object v = first_of(fields, {"verifytype", "verified"})) e.verify = v;
  if (fields.contains("linkevent")) e.verify = fields["linkevent"];
  if (py::object st = first_of(fields, {"inoutstatus", "inoutstate"})) e.state = st;
  return e;
}

// The person of an event: empty for PIN "0" (an unregistered punch).
struct EventPerson {
  py::object emp = py::none();
  py::object emp_code = py::str("");
  py::object emp_id = py::none();
};

// The real-time events of one upload, stored line by line.
class RealtimeLog {
 public:
  RealtimeLog(py::object device, py::object new_record)
      : device_(std::move(device)), with_device_(shared::truthy(new_record)) {
    datetime_cls_ = host::datetime.attr("datetime");
    multi_company_ = shared::multi_company(ns());
    transaction_model_ = host::Transaction.get();
    // The module's own look-up gives the same person for a PIN throughout one upload.
    remember_ = own::getEmployee.now().is_own();
  }

  void store_line(std::string_view line) {
    py::str line_obj = shared::to_py_str(line);
    std::optional<EventLine> event = read_event_line(line, datetime_cls_);
    if (!event) return;
    EventPerson person;
    const bool unregistered = text_is(event->raw_pin, "0");
    if (!unregistered && !find_person(event->pin, person)) return;
    py::dict row = event_row(*event, person);
    if (!store_row(unregistered, row, line_obj)) return;
    // The host's hook; its result and failures do not matter here.
    shared::catch_exception([&] { host::line_to_log_ex(py::dict(row), line_obj, person.emp, device_); });
  }

 private:
  // False when no person has the PIN: the line is skipped.
  bool find_person(const py::object& pin, EventPerson& person) {
    std::string key = shared::to_std_string(shared::to_str(pin));
    auto known = remember_ ? people_.find(key) : people_.end();
    py::object found;
    if (known != people_.end()) {
      found = known->second;
    } else {
      py::dict kw;
      if (with_device_) kw["Device"] = device_;
      if (multi_company_) kw["company_id"] = device_.attr("company_id");
      found = own::getEmployee(pin, shared::keywords(kw));
      if (remember_) people_.emplace(std::move(key), found);
    }
    if (!shared::truthy(found)) return false;
    person.emp = found;
    person.emp_code = found.attr("emp_code");
    person.emp_id = found.attr("pk");
    return true;
  }

  py::dict event_row(const EventLine& e, const EventPerson& person) {
    py::dict row;
    row["emp_code"] = person.emp_code;
    row["punch_time"] = e.punch_time;
    row["punch_state"] = e.state;
    row["verify_type"] = own::normalVerify(e.verify);
    row["terminal_sn"] = device_.attr("sn");
    row["terminal_alias"] = device_.attr("alias");
    row["area_alias"] = device_.attr("area").attr("area_name");
    row["work_code"] = py::int_(0);
    row["crc"] = py::str("");
    row["upload_time"] = local_now();
    row["purpose"] = py::int_(9);
    row["emp_id"] = person.emp_id;
    row["terminal_id"] = device_.attr("pk");
    row["source"] = py::int_(1);
    if (shared::truthy(own::FieldIsExist("company_id", transaction_model_))) {
      // A device without a company leaves the column empty (its text would be "None").
      py::object company = device_.attr("company_id");
      row["company_id"] = company.is_none() ? py::object(py::none())
                                            : py::object(shared::to_str(company).attr("replace")("-", ""));
    }
    if (shared::hasattr(device_, "company") && shared::hasattr(device_, "MaskDetectionFunOn") &&
        shared::hasattr(transaction_model_, "temperature")) {
      const py::dict& fields = e.fields;
      if (fields.contains("maskflag") && !text_is(shared::to_str(fields["maskflag"]), "255")) {
        row["mask_flag"] = fields["maskflag"];
      }
      if (fields.contains("temperature") &&
          !text_in(shared::to_str(fields["temperature"]), {"", "255"})) {
        row["temperature"] = fields["temperature"];
      }
    }
    return row;
  }

  // Stores the row; false when it adds nothing (no row for the host's hook).
  bool store_row(bool unregistered, const py::dict& row, const py::str& line_obj) {
    if (unregistered) {
      py::object failure = shared::catch_exception([&] {
        py::object model = host::imported::Unregister.get();
        py::sequence stmt = host::getSQL_insert_new(model.attr("_meta").attr("db_table"), row);
        host::customSql(stmt[0], stmt[1]);
      });
      // An unregistered punch that cannot be stored for what it holds does not end the
      // upload, but it does not vanish without a trace either (one already stored is no
      // failure); one not stored for the state of the server ends it, to be sent again.
      failures::reraise_server_failure(failure);
      if (failure && !shared::truthy(host::isDBDuplicate(failure))) {
        shared::print_tuple_capped("[*]Unregistered punch not stored:", failure, line_obj);
      }
      return true;
    }
    py::object stmt = host::getSQL_insert_new(transaction_model_.attr("_meta").attr("db_table"), row);
    py::sequence pair = py::reinterpret_borrow<py::sequence>(stmt);
    if (!py::isinstance<py::tuple>(stmt) && !py::isinstance<py::list>(stmt)) {
      shared::raise(PyExc_TypeError, "the insert builder gave no statement and parameters");
    }
    if (pair.size() != 2) {
      shared::raise(PyExc_ValueError,
                    "expected 2 values from the insert builder, got " + std::to_string(pair.size()));
    }
    py::object failure = shared::catch_exception([&] { host::customSql(pair[0], pair[1]); });
    if (failure) {
      // The punch is already stored (a resent batch): nothing new, no hook call.
      if (shared::truthy(host::isDBDuplicate(failure))) return false;
      shared::reraise(failure);
    }
    return true;
  }

  py::object device_;
  bool with_device_;
  py::object datetime_cls_, transaction_model_;
  bool multi_company_ = false;
  bool remember_ = false;
  std::unordered_map<std::string, py::object> people_;
};

}  // namespace

py::object save_rtlog(py::object request, py::object device, py::object raw, py::object new_record) {
  (void)request;
  py::object started = local_now();
  RealtimeLog log(device, new_record);
  std::string body = shared::to_std_string(raw);
  for (std::string_view line : core::split_crlf(body)) {
    if (!line.empty()) log.store_line(line);
  }
  return host::OldEncodeTime(started);
}


const Own own::save_rtlog{"save_rtlog", "request, device, rawDatas, new_record=True",
                          shared::body<&tallydesk::save_rtlog>};

}  // namespace tallydesk
