// The six default Wiegand card formats of an access-control panel, in one command.
#include "command_text.hpp"
#include "orderloom.hpp"

namespace orderloom {
namespace {

py::object set_defaultwgfmt(py::object sn) {
  const std::string& text = core::default_wiegand_formats();
  ns().get("saveCmd")(sn, py::str(text));
  return py::none();
}

}  // namespace

void register_wiegand(shared::FunctionRows& rows) {
  rows.def("set_defaultwgfmt", "sn, /", nullptr, &set_defaultwgfmt);
}

}  // namespace orderloom
