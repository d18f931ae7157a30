// Clock and time-zone commands: the zone text of a device's time zone and the clock-sync
// command whose time is filled in when the command is handed out.
#include <cmath>
#include <string>

#include "clock_commands.hpp"
#include "command_text.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"

namespace orderloom {
namespace {

py::object make_tz_adj(py::object tz) {
  // Integers (bool included) and floats are compared with the hour bounds as Python
  // compares them; anything else cannot be compared with a number.
  if (py::isinstance<py::int_>(tz)) {
    long long value = 0;
    try {
      value = tz.cast<long long>();
    } catch (const py::cast_error&) {
      shared::raise(PyExc_OverflowError, "time zone value out of range");
    }
    return py::str(core::tz_adjust(static_cast<std::int64_t>(value)));
  }
  if (py::isinstance<py::float_>(tz)) {
    double value = tz.cast<double>();
    if (std::isnan(value)) shared::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(value)) {
      shared::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    }
    return py::str(core::tz_adjust(value));
  }
  shared::raise(PyExc_TypeError, std::string("'>' not supported between instances of '") +
                                     py::str(py::type::of(tz).attr("__name__")).cast<std::string>() +
                                     "' and 'int'");
}

py::object sync_ac_time(py::object device) {
  host::saveCmd(device.attr("id"), py::str(core::kClockSync.data(), core::kClockSync.size()));
  return py::none();
}

}  // namespace

const Own own::makeTZAdj{"makeTZAdj", "tz, /", shared::body<&make_tz_adj>};
const Own own::SyncACTime{"SyncACTime", "device, /", shared::body<&sync_ac_time>};

}  // namespace orderloom
