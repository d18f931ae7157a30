// Attendance uploads: `lineToLog` turns one ATTLOG line into the column map of one punch
// (or drops it), and `save_transaction` stores a whole upload, one insert per line, into
// the attendance or unregistered-punch table, moves the device's log stamp and leaves the
// lines it could not take in the device logs.
//
// The line work is done by the C++ parser; what is the same for every line of an upload
// (the device's columns, the model's optional columns, the host functions) is read once per
// upload and kept in an AttendanceBatch. A device value that cannot be read is not kept, so
// it fails again on the next line, exactly as a per-line read would.
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "attendance_upload.hpp"
#include "core/upload_lines.hpp"
#include "host_names.hpp"
#include "lookup_helpers.hpp"
#include "reply_and_clock.hpp"
#include "shared/text.hpp"
#include "tallydesk.hpp"
#include "told_stamps.hpp"
#include "upload_line_text.hpp"
#include "upload_log.hpp"

namespace tallydesk::upload {

namespace {

// The punch stores' rules for one row of the attendance or unregistered-punch table.
struct PunchInsert {
  enum Outcome {
    kStored,
    kDuplicate,  // the natural key already holds the row: already stored
    kRefused,    // the database refuses the values (out of range, NUL): an invalid line
    kFailed,     // anything else (a database down or locked): the terminal must resend
  };
  Outcome outcome = kStored;
  py::object failure;  // the error of a row that was not stored
};

// Builds the insert of `rec` into `table` with the host's builder and runs it with
// `executor` (customSql or customSqlEx), sorting a failure into the outcomes above.
PunchInsert insert_punch(py::handle table, py::handle rec, py::handle executor) {
  PunchInsert out;
  out.failure = shared::catch_exception([&] {
    py::object stmt = host::getSQL_insert_new(table, rec);
    py::sequence pair = py::reinterpret_borrow<py::sequence>(stmt);
    if (pair.size() != 2) {
      shared::raise(PyExc_ValueError,
                    "expected 2 values from the insert builder, got " + std::to_string(pair.size()));
    }
    py::reinterpret_borrow<py::object>(executor)(pair[0], pair[1]);
  });
  if (!out.failure) {
    out.outcome = PunchInsert::kStored;
  } else if (shared::truthy(
                 host::imported::isDBContentError(out.failure))) {
    out.outcome = PunchInsert::kRefused;
  } else if (shared::truthy(host::isDBDuplicate(out.failure))) {
    out.outcome = PunchInsert::kDuplicate;
  } else {
    out.outcome = PunchInsert::kFailed;
  }
  return out;
}

// The latest punch time a log stamp may move to: the server's time plus one day. A clock
// set far ahead would otherwise push the stamp where no later punch is ever newer.
py::object stamp_time_limit() { return local_now() + host::datetime.attr("timedelta")(py::arg("days") = 1); }

// The server's local time now as strftime(`format`) gives it.
std::string local_time_text(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}


// A value read at most once per batch; a failed read is not kept.
template <typename T, typename Fn>
const T& once(std::optional<T>& slot, Fn&& read) {
  if (!slot) slot = read();
  return *slot;
}

struct AttendanceBatch {
  shared::Namespace& names = ns();
  py::object device;
  long debug = 0;
  bool multi_company = false;

  py::object datetime_cls, transaction_model;

  std::optional<py::object> purpose, sn, alias, area_alias, pk, company_text;
  std::optional<bool> has_company_col, has_longitude_col;
  std::optional<int> mask_mode;  // bit 0: mask flag on, bit 1: temperature flag on

  // Employees already looked up in this upload, by PIN (None when the host has none).
  // A person punches many times in one upload; the host's answer for a PIN does not change
  // within it. A failed lookup is not kept, so it is retried and logged for every line.
  bool remember_employees = false;
  std::unordered_map<std::string, py::object> employees;

  explicit AttendanceBatch(py::handle dev) : device(py::reinterpret_borrow<py::object>(dev)) {
    debug = shared::debug_level(names);
    multi_company = shared::multi_company(names);
    datetime_cls = host::datetime.attr("datetime");
    transaction_model = host::Transaction.get();
  }
  AttendanceBatch(const AttendanceBatch&) = delete;
  AttendanceBatch& operator=(const AttendanceBatch&) = delete;

  bool field_exists(const char* column) {
    return shared::truthy(own::FieldIsExist(column, transaction_model));
  }

  int read_mask_mode() {
    if (!shared::hasattr(device, "company") || !shared::hasattr(device, "MaskDetectionFunOn") ||
        !shared::hasattr(transaction_model, "temperature")) {
      return 0;
    }
    py::str one("1");
    bool mask = shared::equals(shared::to_str(device.attr("MaskDetectionFunOn")), one);
    bool temp = shared::equals(
        shared::to_str(shared::getattr_or(device, "IRTempDetectionFunOn", py::str("0"))), one);
    return (mask ? 1 : 0) | (temp ? 2 : 0);
  }
};


// The punch time of a line, or null (the line dropped, in debug mode with a console line)
// when its time is no date and time.
template <typename LineText>
py::object punch_time_of(AttendanceBatch& b, const core::AttendanceLine& f, LineText&& line_text) {
  core::PositionalTime t = core::read_positional_time(f.time_text, interpreter_int);
  py::object punch_time;
  py::object time_failure;
  if (t.bad_piece >= 0) {
    time_failure = shared::builtin("ValueError")(
        shared::percent("invalid literal for int() with base 10: %r",
                        py::make_tuple(shared::to_py_str(t.piece))));
  } else {
    const auto& v = t.values;
    time_failure = shared::catch_exception(
        [&] { punch_time = b.datetime_cls(v[0], v[1], v[2], v[3], v[4], v[5]); });
  }
  if (!time_failure) return punch_time;
  if (b.debug != 0) shared::print_tuple_capped("lineToLog--logtime=", line_text(), time_failure);
  return py::object();
}

// The person of a punch: PIN, key and record, empty for a line without a PIN.
struct LinePerson {
  py::object emp_code = py::str("");
  py::object emp_id = py::none();
  py::object emp;
};

// getEmployee of a PIN in the form the upload calls it: with the device when the person may
// be created from the upload (`new_record`), with the device's company in multi-company mode.
py::object employee_of(const AttendanceBatch& b, const py::object& pin_obj, bool new_record) {
  if (new_record) {
    if (b.multi_company) {
      return own::getEmployee(pin_obj, py::arg("Device") = b.device,
                              py::arg("company_id") = b.device.attr("company_id"));
    }
    return own::getEmployee(pin_obj, py::arg("Device") = b.device);
  }
  if (b.multi_company) return own::getEmployee(pin_obj, py::arg("company_id") = b.device.attr("company_id"));
  return own::getEmployee(pin_obj);
}

// Finds the person of `pin` into `person`. False when the line is dropped: the look-up
// failed (a console line in debug mode and an upload-log row) or knows no such person.
bool find_line_person(AttendanceBatch& b, std::string_view pin, bool new_record, LinePerson& person) {
  py::object pin_obj = shared::to_py_str(pin);
  bool unknown = false;
  py::object failure = shared::catch_exception([&] {
    py::object found;
    auto known = b.remember_employees ? b.employees.find(std::string(pin)) : b.employees.end();
    found = known != b.employees.end() ? known->second : employee_of(b, pin_obj, new_record);
    if (b.remember_employees) b.employees.emplace(std::string(pin), found);
    if (!shared::truthy(found)) {
      unknown = true;
      return;
    }
    person.emp_code = found.attr("emp_code");
    person.emp_id = found.attr("pk");
    person.emp = found;
  });
  if (failure) {
    if (b.debug != 0 && shared::console_turn("linetoLog=%s")) {
      shared::print_tuple(shared::percent("linetoLog=%s", py::make_tuple(b.device.attr("sn"))), failure);
      if (b.debug > 1) shared::print_traceback(failure);
    }
    py::object message = shared::percent(
        "%s=%s", py::make_tuple(pin_obj, host::gettext_lazy("employee_not_found")));
    own::saveDevLog(b.device.attr("id"), 1, 1, message, "Transaction");
    return false;
  }
  if (unknown) {
    if (b.debug != 0 && shared::console_turn("%s is not in DB")) {
      shared::print(shared::percent("%s is not in DB", py::make_tuple(pin_obj)));
    }
    return false;
  }
  return true;
}

// The columns of the punch row of a line.
py::dict punch_record(AttendanceBatch& b, const core::AttendanceLine& f, const LinePerson& person,
                      const py::object& punch_time, const py::object& upload_time) {
  const py::object& purpose = once(b.purpose, [&] {
    py::object pt = b.device.attr("product_type");
    if (shared::equals(pt, host::mconst.attr("INS_TERMINAL"))) return py::object(py::int_(0));
    return pt;
  });
  py::object crc = f.has_crc ? shared::to_py_str(f.field[9]) : py::str("");

  py::dict rec;
  rec["emp_code"] = person.emp_code;
  rec["punch_time"] = punch_time;
  rec["punch_state"] = own::normalState(shared::to_py_str(f.field[2]));
  rec["verify_type"] = own::normalVerify(shared::to_py_str(f.field[3]));
  rec["terminal_sn"] = once(b.sn, [&] { return py::object(b.device.attr("sn")); });
  rec["terminal_alias"] = once(b.alias, [&] { return py::object(b.device.attr("alias")); });
  rec["area_alias"] =
      once(b.area_alias, [&] { return py::object(b.device.attr("area").attr("area_name")); });
  rec["work_code"] = shared::to_py_str(f.field[4]);
  rec["crc"] = crc;
  rec["upload_time"] = upload_time;
  rec["purpose"] = purpose;
  rec["emp_id"] = person.emp_id;
  rec["terminal_id"] = once(b.pk, [&] { return py::object(b.device.attr("pk")); });
  rec["source"] = 1;

  if (once(b.has_company_col, [&] { return b.field_exists("company_id"); })) {
    rec["company_id"] = once(b.company_text, [&] {
      return py::object(shared::to_str(b.device.attr("company_id")).attr("replace")("-", ""));
    });
  }

  int mode = once(b.mask_mode, [&] { return b.read_mask_mode(); });
  if (mode & 1 && core::field_present(f.field[7])) rec["mask_flag"] = shared::to_py_str(f.field[7]);
  if (mode & 2 && core::field_present(f.field[8])) rec["temperature"] = shared::to_py_str(f.field[8]);
  return rec;
}

// The punch record of one line, or None when the line is dropped.
py::object line_to_log(AttendanceBatch& b, std::string_view line, py::handle line_obj,
                       bool new_record) {
  core::AttendanceLine f = core::parse_attendance_line(line);
  auto line_text = [&]() -> py::object {
    if (line_obj) return py::reinterpret_borrow<py::object>(line_obj);
    return shared::to_py_str(line);
  };
  if (f.invalid_log) {
    if (b.debug != 0) shared::print_tuple_capped("lineToLog invalid log", line_text());
    return py::none();
  }
  py::object punch_time = punch_time_of(b, f, line_text);
  if (!punch_time) return py::none();
  py::object upload_time = local_now();
  LinePerson person;
  std::string_view pin = f.field[0];
  if (!pin.empty() && pin != "0" && !find_line_person(b, pin, new_record, person)) return py::none();
  py::dict rec = punch_record(b, f, person, punch_time, upload_time);

  // Position and the host's hook: any failure here only ends this step.
  shared::catch_exception([&] {
    if (!core::no_position(f.longitude) &&
        once(b.has_longitude_col, [&] { return b.field_exists("longitude"); })) {
      rec["longitude"] = shared::to_py_str(f.longitude);
      rec["latitude"] = shared::to_py_str(f.latitude);
    }
    if (person.emp) host::line_to_log_ex(rec, line_text(), person.emp, b.device);
  });
  return std::move(rec);
}

// The batch of the attendance upload under way on the calling thread: while it lives, the
// module's own lineToLog reads the device's values and the persons of its PINs through it,
// once for the whole upload.
class UploadBatch {
 public:
  explicit UploadBatch(py::handle device) : batch_(device), outer_(t_innermost) {
    batch_.remember_employees = true;
    t_innermost = this;
  }
  ~UploadBatch() { t_innermost = outer_; }
  UploadBatch(const UploadBatch&) = delete;
  UploadBatch& operator=(const UploadBatch&) = delete;

  // The batch of the upload under way on this thread for `device`, or null.
  static AttendanceBatch* of(py::handle device) {
    for (UploadBatch* b = t_innermost; b; b = b->outer_) {
      if (b->batch_.device.is(device)) return &b->batch_;
    }
    return nullptr;
  }

 private:
  static thread_local UploadBatch* t_innermost;
  AttendanceBatch batch_;
  UploadBatch* outer_;
};

thread_local UploadBatch* UploadBatch::t_innermost = nullptr;

py::object line_to_log_fn(py::object device, py::object line, py::object new_record) {
  std::string text = shared::to_std_string(line);
  if (AttendanceBatch* batch = UploadBatch::of(device)) {
    return line_to_log(*batch, text, line, shared::truthy(new_record));
  }
  AttendanceBatch batch(device);
  return line_to_log(batch, text, line, shared::truthy(new_record));
}



// One attendance upload being stored: its lines counted, each punch stored in the attendance
// or the unregistered-punch table, the newest punch time kept for the device's log stamp and
// the lines the parser failed on kept for their log file.
class AttendanceStore {
 public:
  AttendanceStore(py::object device, py::object new_record)
      : device_(std::move(device)), new_record_(std::move(new_record)), parse_(own::lineToLog.now()) {
    // The module's own parser reads the device's values and the persons once for the
    // whole upload.
    if (parse_.is_own()) batch_.emplace(device_);
    debug_ = shared::debug_level(ns());
    custom_sql_ex_ = host::customSqlEx.get();
    transaction_table_ = host::Transaction.attr("_meta").attr("db_table");
    max_punch_time_ = host::datetime.attr("datetime")(2000, 1, 1, 0, 0, 0);
  }

  // One non-empty line of the body.
  void store_line(std::string_view line) {
    ++lines_;
    py::object line_obj = shared::to_py_str(line);
    py::object rec = py::none();
    py::object parse_failure = shared::catch_exception([&] { rec = parse_(device_, line_obj, new_record_); });
    if (parse_failure) {
      shared::print_tuple_capped("[*]Line to log error:", parse_failure);
      error_lines_.push_back(std::string(line) + " lineToLog");
      rec = py::none();
    }
    if (rec.is_none() || !shared::truthy(rec)) {
      py::object name = shared::percent(
          "logs_invalid_%s_%s.txt", py::make_tuple(device_.attr("sn"), local_time_text("%Y%m")));
      host::tempFile(name, line_obj);
      return;
    }
    const bool refused = shared::truthy(rec[py::str("emp_id")]) ? store_punch(rec, line_obj)
                                                                 : store_unregistered(rec, line_obj);
    if (!refused) {
      py::object punch_time = rec[py::str("punch_time")];
      if (punch_time > max_punch_time_) max_punch_time_ = punch_time;
    }
  }

  // The device's log stamp moves to the newest punch (at most a day ahead of the server's
  // clock) unless an insert failed or its stamps are untold, and the failed lines go to
  // their log file; the reply's (lines taken, inserts failed).
  py::object finish() {
    shared::Namespace& names = ns();
    py::object limit = stamp_time_limit();
    if (max_punch_time_ > limit) max_punch_time_ = limit;
    py::object new_stamp = host::OldEncodeTime(max_punch_time_);
    py::object stamp = device_.attr("log_stamp");
    if (!shared::truthy(stamp) || shared::to_int(stamp) < new_stamp) {
      if (failed_ == 0 && told::may_move(device_)) device_.attr("log_stamp") = new_stamp;
      py::object key = shared::percent("%s_logstamp_", py::make_tuple(shared::setting(names, "UNIT")));
      shared::cache_set(names, key, shared::to_str(local_now()), 600);
    }
    if (!error_lines_.empty()) {
      std::vector<std::string_view> views(error_lines_.begin(), error_lines_.end());
      py::object name = shared::percent(
          "lines_%s_%s.txt", py::make_tuple(device_.attr("sn"), local_time_text("%Y%m%d")));
      host::tempFile(name, py::str(shared::text::join(views, "\n")));
    }
    return py::make_tuple(lines_, failed_);
  }

 private:
  // The punch of an unknown person into the unregistered-punch table. One the database
  // refuses for its values is not counted as failed (the terminal would resend it forever),
  // but it must not vanish without a trace; a resent one is already stored; one not stored
  // for the state of the database is failed, as an attendance row. True when the database
  // refused its values.
  bool store_unregistered(const py::object& rec, const py::object& line_obj) {
    PunchInsert done;
    py::object lookup = shared::catch_exception([&] {
      if (!unregister_table_) unregister_table_ = host::imported::Unregister.attr("_meta").attr("db_table");
      done = insert_punch(unregister_table_, rec, host::customSql.get());
    });
    if (lookup) {
      shared::print_tuple_capped("[*]Unregistered punch not stored:", lookup, line_obj);
    } else if (done.outcome == PunchInsert::kRefused) {
      refused_punch_line(device_, line_obj, done.failure);
      return true;
    } else if (done.outcome == PunchInsert::kFailed) {
      log_failed_insert(done.failure, rec, line_obj);
    }
    return false;
  }

  // The punch of a known person into the attendance table. True when the database refused
  // its values: sending the line again would fail again, so it is an invalid line, and the
  // rest of the batch and the stamp go on without it.
  bool store_punch(const py::object& rec, const py::object& line_obj) {
    PunchInsert done = insert_punch(transaction_table_, rec, custom_sql_ex_);
    if (done.outcome == PunchInsert::kRefused) {
      refused_punch_line(device_, line_obj, done.failure);
      return true;
    }
    if (done.outcome == PunchInsert::kFailed) log_failed_insert(done.failure, rec, line_obj);
    return false;
  }

  // A punch not stored for the state of the database: the terminal must send it again.
  void log_failed_insert(const py::object& failure, const py::object& rec, const py::object& line_obj) {
    if (debug_ != 0) shared::print_tuple_capped("linetolog=", failure, rec);
    py::str error_text = shared::to_str(failure);
    std::string error = shared::to_std_string(error_text);
    const char* format = error.find("database is locked") != std::string::npos ? "TABLELOCK(cdata):%s;%s"
                                                                               : "ERROR(cdata):%s;%s";
    host::appendFile(shared::percent(format, py::make_tuple(error_text, line_obj)), device_.attr("sn"));
    ++failed_;
  }

  py::object device_;
  py::object new_record_;
  const shared::OwnCall parse_;
  std::optional<UploadBatch> batch_;
  long debug_ = 0;
  py::object custom_sql_ex_, transaction_table_, unregister_table_, max_punch_time_;
  long lines_ = 0;
  long failed_ = 0;
  std::vector<std::string> error_lines_;
};

py::object save_transaction(py::object request, py::object device, py::object raw_data,
                            py::object new_record) {
  (void)request;
  AttendanceStore store(device, new_record);
  // Read in place: the body str keeps its UTF-8 text for as long as this call runs.
  std::string other_text;
  std::string_view body;
  if (shared::is_str(raw_data) || shared::is_bytes(raw_data)) {
    body = shared::text_view(raw_data);
  } else {
    other_text = shared::to_std_string(raw_data);
    body = other_text;
  }
  std::string_view rest(body);
  while (true) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty()) store.store_line(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return store.finish();
}

}  // namespace

void refused_punch_line(py::handle device, py::handle line, py::handle failure) {
  constexpr const char* kTag = "[*]Line refused by the database:";
  if (shared::console_turn(kTag)) {
    shared::print_tuple(kTag, failure, console_excerpt(shared::to_std_string(line)));
  }
  py::object name = shared::percent("logs_invalid_%s_%s.txt",
                                    py::make_tuple(device.attr("sn"), local_time_text("%Y%m")));
  host::tempFile(name, line);
}

}  // namespace tallydesk::upload

namespace tallydesk {

const Own own::lineToLog{"lineToLog", "device, line, new_record",
                         shared::body<&upload::line_to_log_fn>};
const Own own::save_transaction{"save_transaction", "request, device, rawData, new_record=True",
                                shared::body<&tallydesk::upload::save_transaction>};

}  // namespace tallydesk
