// Door and anti-passback options for access-control panels, queued as "SET OPTIONS".
#include "door_options.hpp"
#include "inert_operations.hpp"
#include "option_commands.hpp"
#include "orderloom.hpp"

namespace orderloom {
namespace {

// Builds one option text for door 1 with three comma-joined settings and queues it to the door's
// terminal. An unset delay gets a default: lock 5, sensor 15. For example, lock 3, sensor None and
// mode 2 give "Door1Drivertime=3,Door1Detectortime=15,DoorInOutAntiPassback=2".
py::object nq_set_door_option(py::object device) {
  py::object text = py::str("");
  py::object lock = device.attr("door_lock_delay");
  text = text + (lock.is_none() ? shared::percent("Door%dDrivertime=5,", py::int_(1))
                                : shared::percent("Door%dDrivertime=%d,", py::make_tuple(1, lock)));
  py::object sensor = device.attr("door_sensor_delay");
  text = text + (sensor.is_none()
                     ? shared::percent("Door%dDetectortime=15,", py::int_(1))
                     : shared::percent("Door%dDetectortime=%d,", py::make_tuple(1, sensor)));
  // The mode has no default and goes in through str.format, so it is written as its text form.
  text = text + py::str("DoorInOutAntiPassback={0}").attr("format")(device.attr("anti_passback_mode"));
  // The options are addressed by the terminal's pk, not by the door record itself.
  own::set_options(device.attr("terminal").attr("pk"), text);
  return py::none();
}

// The rule goes through "%d", so apb_rule must be a number, and it is sent to the panel named by
// obj.device.SN.
py::object set_antipassback(py::object obj) {
  py::object sn = obj.attr("device").attr("SN");
  own::set_options(sn, shared::percent("AntiPassback=%d", py::make_tuple(obj.attr("apb_rule"))));
  return py::none();
}

// Rule 0 is the cleared state.
py::object clear_antipassback(py::object SN) {
  own::set_options(SN, "AntiPassback=0");
  return py::none();
}

py::object send_door_to_acc(py::object recordset, py::object sns) {
  own::set_dooroptions(recordset, sns);
  return py::none();
}

}  // namespace

const Own own::nq_set_door_option{"nq_set_door_option", "device, /",
                                  shared::body<&orderloom::nq_set_door_option>};
const Own own::set_antipassback{"set_antipassback", "obj, /",
                                shared::body<&orderloom::set_antipassback>};
const Own own::clear_antipassback{"clear_antipassback", "SN, /",
                                  shared::body<&orderloom::clear_antipassback>};
const Own own::sendDoorToAcc{"sendDoorToAcc", "recordset, sns", shared::body<&send_door_to_acc>,
                             "发送门参数至控制器"};

}  // namespace orderloom
