// Option commands: the panels' one-line "SET OPTIONS" writer and the per-dialect setting
// of one named option.
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "option_commands.hpp"
#include "orderloom.hpp"

namespace orderloom {


// Queues "SET OPTIONS " plus items through the module global saveCmd. For example, "Door1Delay=5"
// becomes "SET OPTIONS Door1Delay=5". Wrapping items in a one-element tuple formats even a tuple
// value as a single item. Op, immediate and timeout are ignored.
py::object set_options(py::object id, py::object items, py::object /*Op*/,
                       py::object /*immediate*/, py::object /*timeout*/) {
  require_single_field(items, "option items");
  host::saveCmd(id, shared::percent("SET OPTIONS %s", py::make_tuple(items)));
  return py::none();
}

namespace {

py::object set_option_cmd(py::object dObj, py::object optName, py::object optVal) {
  require_single_field(optName, "option name");
  require_single_field(optVal, "option value");
  // Panels use the plural "SET OPTIONS" keyed by id and rename COMKey to ComPwd, so COMKey with
  // value 1234 becomes "SET OPTIONS ComPwd=1234". Other devices use the singular "SET OPTION"
  // keyed by pk with the name unchanged.
  if (is_panel(dObj.attr("product_type"))) {
    py::object option = eq(optName, "COMKey") ? py::object(py::str("ComPwd")) : optName;
    host::saveCmd(dObj.attr("id"), shared::percent("SET OPTIONS %s=%s", py::make_tuple(option, optVal)));
  } else {
    host::saveCmd(dObj.attr("pk"), shared::percent("SET OPTION %s=%s", py::make_tuple(optName, optVal)));
  }
  return py::none();
}

}  // namespace

const Own own::set_options{"set_options", "id, items, Op=None, immediate=False, timeout=0",
                           shared::body<&orderloom::set_options>};
const Own own::setOptionCmd{"setOptionCmd", "dObj, optName, optVal", shared::body<&set_option_cmd>,
                            "为设备配置参数"};

}  // namespace orderloom
