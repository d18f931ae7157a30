// The upload log: one row per logged upload event of a terminal.
#include "command_channel.hpp"

namespace tallydesk {
namespace {

using channel::name;

py::object save_dev_log(py::object terminal, py::object cnt, py::object ecnt, py::object obj,
                        py::object op) {
  py::object row = name("TerminalUploadLog")(
      py::arg("terminal_id") = terminal, py::arg("upload_count") = cnt,
      py::arg("error_count") = ecnt, py::arg("content") = obj,
      py::arg("upload_time") = channel::local_now(), py::arg("event") = op);
  row.attr("save")(py::arg("force_insert") = true);
  return py::none();
}

}  // namespace

TALLYDESK_FUNCTION(reg_save_dev_log, "saveDevLog", [](py::module_& m) {
  return shared::make_function(m, "saveDevLog", "terminal, cnt, ecnt, obj, op", nullptr,
                               &save_dev_log, py::arg("terminal"), py::arg("cnt"), py::arg("ecnt"),
                               py::arg("obj"), py::arg("op"));
});

}  // namespace tallydesk
