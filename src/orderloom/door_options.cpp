// Door and anti-passback options for access-control panels, queued as "SET OPTIONS".
#include "host_names.hpp"
#include "orderloom.hpp"

namespace orderloom {
namespace {

py::object nq_set_door_option(py::object device) {
  py::object text = py::str("");
  py::object lock = device.attr("door_lock_delay");
  text = text + (lock.is_none() ? shared::percent("Door%dDrivertime=5,", py::int_(1))
                                : shared::percent("Door%dDrivertime=%d,", py::make_tuple(1, lock)));
  py::object sensor = device.attr("door_sensor_delay");
  text = text + (sensor.is_none()
                     ? shared::percent("Door%dDetectortime=15,", py::int_(1))
                     : shared::percent("Door%dDetectortime=%d,", py::make_tuple(1, sensor)));
  text = text + py::str("DoorInOutAntiPassback={0}").attr("format")(device.attr("anti_passback_mode"));
  own::set_options(device.attr("terminal").attr("pk"), text);
  return py::none();
}

py::object set_antipassback(py::object obj) {
  py::object sn = obj.attr("device").attr("SN");
  own::set_options(sn, shared::percent("AntiPassback=%d", py::make_tuple(obj.attr("apb_rule"))));
  return py::none();
}

py::object clear_antipassback(py::object SN) {
  own::set_options(SN, "AntiPassback=0");
  return py::none();
}

py::object send_door_to_acc(py::object recordset, py::object sns) {
  own::set_dooroptions(recordset, sns);
  return py::none();
}

}  // namespace

void register_door_options(shared::FunctionRows& rows) {
  rows.def("nq_set_door_option", "device, /", nullptr, &nq_set_door_option);
  rows.def("set_antipassback", "obj, /", nullptr, &set_antipassback);
  rows.def("clear_antipassback", "SN, /", nullptr, &clear_antipassback);
  rows.def("sendDoorToAcc", "recordset, sns", "发送门参数至控制器", &send_door_to_acc);
}

}  // namespace orderloom
