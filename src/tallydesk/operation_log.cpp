// `lineToOpLog`: one OPLOG record of an operation-data upload into the terminal log.
#include "core/upload_lines.hpp"
#include "host_names.hpp"
#include "operation_log.hpp"
#include "reply_and_clock.hpp"
#include "server_failures.hpp"
#include "upload_line_text.hpp"
#include <string>

namespace tallydesk {
namespace {

py::object line_to_op_log(py::object device, py::object flds) {
  py::object failure = shared::catch_exception([&] {
    std::string text = shared::to_std_string(flds);
    core::OpLogRecord r = core::parse_oplog_record(text, upload::interpreter_int);
    if (r.outcome == core::OpLogRecord::Outcome::kError) {
      bool index = r.error.rfind("list index", 0) == 0;
      shared::raise(index ? PyExc_IndexError : PyExc_ValueError, r.error);
    }
    if (r.outcome == core::OpLogRecord::Outcome::kSkipCode3) return;
    const core::DateTime& t = r.action_time;
    py::object datetime_cls = host::datetime.attr("datetime");
    py::object action_time = datetime_cls(t.year, t.month, t.day, t.hour, t.minute, t.second);
    py::object row = host::TerminalLog(
        py::arg("terminal") = device, py::arg("terminal_tz") = device.attr("terminal_tz"),
        py::arg("action_name") = shared::to_py_str(r.field[0]), py::arg("admin") = shared::to_py_str(r.field[1]),
        py::arg("action_time") = action_time, py::arg("object") = shared::to_py_str(r.field[3]),
        py::arg("param1") = shared::to_py_str(r.field[4]), py::arg("param2") = shared::to_py_str(r.field[5]),
        py::arg("param3") = shared::to_py_str(r.field[6]), py::arg("upload_time") = local_now());
    row.attr("save")();
  });
  // A record refused for what it holds is shown and passed over; one not stored for the
  // state of the server fails the upload, which is sent again.
  failures::reraise_server_failure(failure);
  if (failure) shared::print_traceback_capped("Traceback (lineToOpLog)", failure);
  return py::str("Operation Log");
}

}  // namespace

const Own own::lineToOpLog{"lineToOpLog", "device, flds", shared::body<&line_to_op_log>};

}  // namespace tallydesk
