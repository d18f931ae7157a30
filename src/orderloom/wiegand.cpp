// The six default Wiegand card formats of an access-control panel, in one command.
#include "command_text.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"
#include "wiegand.hpp"

namespace orderloom {

py::object set_defaultwgfmt(py::object sn) {
  const std::string& text = core::default_wiegand_formats();
  host::saveCmd(sn, py::str(text));
  return py::none();
}


const Own own::set_defaultwgfmt{"set_defaultwgfmt", "sn, /",
                                shared::body<&orderloom::set_defaultwgfmt>};

}  // namespace orderloom
