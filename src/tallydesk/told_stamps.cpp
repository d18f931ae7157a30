// The stamps a terminal is told, and when they may move. A terminal sends again only what is
// newer than the stamps its handshake tells it (its row's `log_stamp`, `op_log_stamp` and
// `capture_stamp`) and takes an upload answered "OK" as stored. The upload of a terminal the
// gate refuses (waiting in the default area, without an area, disabled) is answered "OK" and
// not stored: the stamps must not move past it before the terminal has been told the stamps
// from before it. What that needs lives in the terminal's row, never in the cache alone:
// `stamps_untold`, NULL while the terminal is told, else the threshold T, the newest punch
// stamp the terminal is known to have been answered "OK" for since (0 where none is known).
//
//   event                                            NULL (told)          T (untold)
//   upload refused by the gate, answered "OK"       -> D                 -> max(T, D)
//     (D: its newest punch for ATTLOG, else 0)
//   served handshake                                 nothing              -> max(T, newest punch
//                                                                          stored for the serial);
//                                                                          the row's stamps told
//   served attendance upload, oldest punch O        stamps move          O <= T: -> NULL, then
//                                                                          its stamps move; else
//                                                                          nothing moves
//   other served upload (op logs, photos, events)   stamps move          nothing moves
//   a poll's CHECK (stamps back to 0)                moves them back      moves them back
//   registered by a handshake in a served area      starts NULL (that reply tells empty stamps)
//   registered to wait in the default area, added   0
//     by hand (admin), restored, migrated from an
//     earlier release
//
// Why an upload proves it: a terminal that was not told sends only punches newer than all it
// was answered "OK" for, so its oldest punch lies above T; one told the row's stamps sends
// again what came after them, the punches answered "OK" meanwhile among them. T takes in a
// served upload's punches only at the next served handshake, not at the upload itself: a
// terminal whose "OK" was lost on the way sends the same punches again, and that must not
// pass for the resend of a terminal that was told; a handshake by another client or one
// whose reply is lost only raises T. Only attendance proves it: the threshold counts punches,
// and photos and operation logs run on clocks of their own.
//
// Each change is one UPDATE of the row by serial, with bound parameters, before the reply;
// the record in hand follows it, and a refused terminal's cached record is forgotten so that
// its next request reads the row. A save of a stored row never writes the column; an insert
// gives it its first value (device_gate.cpp, the admin's form).
#include <pybind11/pybind11.h>

#include "core/upload_lines.hpp"
#include "device_gate.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "told_stamps.hpp"
#include "upload_view.hpp"

namespace tallydesk::told {
namespace {

constexpr const char* kField = "stamps_untold";

// Runs `sql` (its "%s" the terminal table, the rest bound parameters) on the row of `sn`.
void update_row(const char* sql, py::list params) {
  py::object table = host::Terminal.attr("_meta").attr("db_table");
  host::customSql(shared::percent(sql, py::make_tuple(table)), params);
}

// The latest punch time a threshold counts: the server's time plus a day, as for the log
// stamp, so that a clock set far ahead does not make every later punch prove it.
py::object latest_punch() { return local_now() + host::datetime.attr("timedelta")(py::arg("days") = 1); }

core::DateTime to_core(py::handle t) {
  auto part = [&](const char* name) { return t.attr(name).cast<int>(); };
  return {part("year"), part("month"), part("day"), part("hour"), part("minute"), part("second")};
}

py::object stamp_of(const core::DateTime& t) {
  return host::OldEncodeTime(host::datetime.attr("datetime")(t.year, t.month, t.day, t.hour, t.minute, t.second));
}

core::PunchSpan span_of(std::string_view body) { return core::punch_span(body, to_core(latest_punch())); }

py::list params(std::initializer_list<py::object> values) {
  py::list out;
  for (const py::object& value : values) out.append(value);
  return out;
}

}  // namespace

bool may_move(py::handle device) { return shared::getattr_or(device, kField, py::none()).is_none(); }

void raise_stamp(py::handle device, const char* field, py::handle stamp) {
  if (!may_move(device)) return;
  py::object current = device.attr(field);
  if (!shared::truthy(current) || shared::to_int(current) < stamp) device.attr(field) = stamp;
}

void hold(py::handle request) {
  py::object sn = request.attr("GET").attr("get")("SN", py::none());
  if (!plausible_serial(sn)) return;
  py::object device;
  try {
    device = host::getDevice(sn);
  } catch (py::error_already_set& e) {
    if (!e.matches(host::ObjectDoesNotExist.get())) throw;
    return;  // a serial without a row holds nothing
  }
  if (!shared::truthy(device) || shared::is_str(device)) return;
  py::object newest = py::int_(0);
  if (shared::equals(own::CheckTable(request), py::str("ATTLOG"))) {
    core::PunchSpan span = span_of(shared::bytes_view(request.attr("body")));
    if (span.newest) newest = stamp_of(*span.newest);
  }
  update_row("UPDATE %s SET stamps_untold = CASE WHEN stamps_untold IS NULL OR stamps_untold < %%s THEN %%s "
             "ELSE stamps_untold END WHERE sn = %%s",
             params({newest, newest, sn}));
  forget_terminal(sn, "TERMINAL_CACHE");
}

void at_handshake(py::handle device) {
  py::object threshold = device.attr(kField);
  if (threshold.is_none()) return;
  py::object newest = host::Transaction.attr("objects")
                          .attr("filter")(py::arg("terminal_sn") = device.attr("sn"),
                                          py::arg("punch_time__lte") = latest_punch())
                          .attr("order_by")("-punch_time")
                          .attr("values_list")("punch_time", py::arg("flat") = true)
                          .attr("first")();
  if (newest.is_none()) return;
  py::object stamp = host::OldEncodeTime(newest);
  if (!(threshold < stamp)) return;
  update_row("UPDATE %s SET stamps_untold = %%s WHERE sn = %%s AND stamps_untold < %%s",
             params({stamp, device.attr("sn"), stamp}));
  device.attr(kField) = stamp;
}

void prove(py::handle device, py::handle body) {
  py::object threshold = shared::getattr_or(device, kField, py::none());
  if (threshold.is_none()) return;
  core::PunchSpan span = span_of(shared::text_view(body));
  if (!span.oldest || threshold < stamp_of(*span.oldest)) return;
  update_row("UPDATE %s SET stamps_untold = NULL WHERE sn = %%s", params({device.attr("sn")}));
  device.attr(kField) = py::none();
}

}  // namespace tallydesk::told
