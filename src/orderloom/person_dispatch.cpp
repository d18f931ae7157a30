// Person-data dispatch: routes persons to the person-data commands for one device, or for
// each device of a serial-number list, with the pending-command mark and the wake-up.
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"
#include "person_commands.hpp"
#include "person_dispatch.hpp"

namespace orderloom {

py::object nq_set_data(py::object device, py::object tablename, py::object objset,
                       py::kwargs kwargs) {
  if (eq(tablename, "userinfo")) {
    py::dict copy(kwargs);
    own::nq_set_user_data(device, objset, shared::keywords(copy));
  }
  return py::none();
}

namespace {

py::object nq_set_all_data(py::object device, py::object tablename, py::object objset,
                           py::object is_finger, py::object is_face, py::object is_pic,
                           py::object is_pv, py::object is_fv) {
  if (!eq(tablename, "userinfo")) return py::none();
  py::object handled = own::nq_set_user_data(
      device, objset, py::arg("is_finger") = is_finger, py::arg("is_face") = is_face,
      py::arg("is_pic") = is_pic, py::arg("is_pv") = is_pv, py::arg("is_fv") = is_fv);
  if (shared::truthy(handled)) host::deviceHasCmd(device.attr("id"));
  return py::none();
}

py::object append_emp_to_dev_new(py::object dev, py::object emp, py::object /*cursor*/,
                                 py::object /*onlyEnrollDev*/, py::object cmdTime,
                                 py::object finger, py::object face, py::object PIC,
                                 py::object /*pvHand*/) {
  // One transaction for all devices; what was queued before a failure stays queued.
  host::imported::queue_each(dev, py::cpp_function([&](py::object sn) {
    py::object device = host::getDevice(sn);
    py::list persons;
    persons.append(emp);
    // Palm and finger-vein templates are always asked for.
    own::nq_set_data(device, "userinfo", persons, py::arg("cmdTime") = cmdTime,
                            py::arg("is_finger") = finger, py::arg("is_face") = face,
                            py::arg("is_pic") = PIC, py::arg("is_pv") = 1, py::arg("is_fv") = 1);
  }));
  return py::none();
}

py::object dept_emp_to_dev(py::object dev, py::object emps, py::object /*cursor*/,
                           py::object finger, py::object face, py::object PIC, py::object Palm,
                           py::object Vein) {
  // One transaction for all devices; what was queued before a failure stays queued.
  host::imported::queue_each(dev, py::cpp_function([&](py::object sn) {
    py::object device = host::getDevice(sn);
    own::nq_set_data(device, "userinfo", emps, py::arg("cmdTime") = py::none(),
                            py::arg("is_finger") = finger, py::arg("is_face") = face,
                            py::arg("is_pic") = PIC, py::arg("is_pv") = shared::to_int(Palm),
                            py::arg("is_fv") = shared::to_int(Vein));
  }));
  // A short list is woken at once; longer ones take their commands on the next poll.
  if (py::len(dev) <= 4) host::sendRecCMD(dev);
  return py::none();
}

}  // namespace

const Own own::nq_set_data{"nq_set_data", "device, tablename, objset, **kwargs",
                           shared::body<&orderloom::nq_set_data>};
const Own own::nq_set_all_data{"nq_set_all_data",
                               "device, tablename, objset, is_finger=1, is_face=1, is_pic=1, is_pv=1, is_fv=1",
                               shared::body<&orderloom::nq_set_all_data>};
const Own own::appendEmpToDevNew{"appendEmpToDevNew",
                                 "dev, emp, cursor=None, onlyEnrollDev=False, cmdTime=None, finger=0, face=0, PIC=0, pvHand=1",
                                 shared::body<&append_emp_to_dev_new>, "#下发人员到设备，建议使用的函数dev为list"};
const Own own::deptEmptoDev{"deptEmptoDev",
                            "dev, emps, cursor=None, finger=0, face=0, PIC=0, Palm=1, Vein=1",
                            shared::body<&dept_emp_to_dev>};

}  // namespace orderloom
