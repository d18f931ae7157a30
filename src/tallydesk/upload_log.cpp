// The upload log: one row per logged upload event of a terminal.
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"
#include "upload_log.hpp"

namespace tallydesk {

// Writes one upload-log row for a terminal, stamped with the server's local time, and returns None
// to the interpreter caller.
py::object save_dev_log(py::object terminal, py::object cnt, py::object ecnt, py::object obj,
                        py::object op) {
  py::object row = host::TerminalUploadLog(
      py::arg("terminal_id") = terminal, py::arg("upload_count") = cnt,
      py::arg("error_count") = ecnt, py::arg("content") = obj,
      py::arg("upload_time") = local_now(), py::arg("event") = op);
  // force_insert makes the save insert a new row and never update an existing one.
  row.attr("save")(py::arg("force_insert") = true);
  return py::none();
}


// Exposed to the host as saveDevLog, with the parameter names shown.
const Own own::saveDevLog{"saveDevLog", "terminal, cnt, ecnt, obj, op",
                          shared::body<&save_dev_log>};

}  // namespace tallydesk
