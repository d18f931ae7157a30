// Helpers shared by the command channel's views and functions.
#include "command_channel.hpp"
#include "command_records.hpp"
#include "device_gate.hpp"

namespace tallydesk {
namespace channel {

py::object masked(py::handle obj) {
  if (py::isinstance<py::bytes>(obj)) {
    std::string out = core::mask_secrets(shared::bytes_view(obj));
    return py::bytes(out);
  }
  if (py::isinstance<py::str>(obj)) {
    return py::str(core::mask_secrets(shared::to_std_string(obj)));
  }
  if (py::isinstance<py::dict>(obj)) {
    // A record map: each value masked, and the whole value of a secret key.
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
      py::object value = masked(item.second);
      if (py::isinstance<py::str>(item.first) &&
          core::is_secret_key(shared::to_std_string(item.first))) {
        value = py::str("***");
      }
      out[item.first] = value;
    }
    return out;
  }
  return py::reinterpret_borrow<py::object>(obj);
}

py::object admitted(const py::object& request, const py::object& response, GatedRun& run) {
  py::object device = own::checkDevice(request, response);
  if (device.is_none()) {
    run.refused = true;
    return py::object();
  }
  return device;
}

}  // namespace channel
}  // namespace tallydesk
