// Access-control and point-of-sale operations that the host may call but that do nothing
// here: each takes its arguments and returns None. `update_pos_device_info` forms the
// point-of-sale table command head and hands it to one of them.
#include "orderloom.hpp"

namespace orderloom {
namespace {

// Each instantiation ignores its arguments and returns None. The number of O template arguments
// sets how many parameters the bound function takes, so it must match the py::arg list and the
// signature text of its registration.
template <typename... Args>
py::object nothing(Args...) {
  return py::none();
}

// Builds the table command head and passes it, with the original arguments, to the function that
// name("set_pos_device_info") gives. For example, a tablename of "user" gives "DATA UPDATE user".
py::object update_pos_device_info(py::object devset, py::object objdata, py::object tablename) {
  // Formatted as given: a value the formatting takes as several arguments fails here.
  py::object head = shared::percent("DATA UPDATE %s", tablename);
  // The call's exception is caught rather than propagated, so the host caller gets None whether or
  // not the hand-off worked.
  py::object failure = shared::catch_exception(
      [&] { name("set_pos_device_info")(devset, objdata, head, tablename); });
  if (failure) {
    // A failure is reported twice: first as a traceback, then as a tuple labelled with this
    // function's name. Nothing is re-raised.
    shared::print_traceback(failure);
    shared::print_tuple("update_pos_device_info", failure);
  }
  return py::none();
}

using O = py::object;

}  // namespace

ORDERLOOM_FUNCTION(reg_send_time_zones_to_acc, "sendTimeZonesToAcc", [](py::module_& m) {
  // The text "tzobj, sns=None" describes the Python-visible signature and has to agree with the
  // py::arg defaults passed after the callable.
  return shared::make_function(m, "sendTimeZonesToAcc", "tzobj, sns=None", nullptr, &nothing<O, O>,
                               py::arg("tzobj"), py::arg("sns") = py::none());
});

ORDERLOOM_FUNCTION(reg_send_level_to_acc, "sendLevelToAcc", [](py::module_& m) {
  // The default list comes from defaults().empty_snlist, one object shared across calls. The no-op
  // body never reads or changes it.
  return shared::make_function(
      m, "sendLevelToAcc", "empobjs, Levels, snlist=[]",
      "向控制器发送人员及时间段数据\nempobjs:人员对象列表\nLevels：权限组列表", &nothing<O, O, O>,
      py::arg("empobjs"), py::arg("Levels"), py::arg("snlist") = defaults().empty_snlist);
});

ORDERLOOM_FUNCTION(reg_send_level_to_acc_ex, "sendLevelToAccEx", [](py::module_& m) {
  // Five O arguments match the five parameters, two of them with shared default objects from
  // defaults() and flag defaulting to 0.
  return shared::make_function(
      m, "sendLevelToAccEx", "empobjs, Levels, snlist=[], del_devs=[], flag=0",
      "废弃\n向控制器发送人员及时间段数据\nempobjs:人员对象列表\nLevels：权限组列表",
      &nothing<O, O, O, O, O>, py::arg("empobjs"), py::arg("Levels"),
      py::arg("snlist") = defaults().empty_snlist_ex,
      py::arg("del_devs") = defaults().empty_del_devs_ex, py::arg("flag") = 0);
});

ORDERLOOM_FUNCTION(reg_nq_send_acc_data, "nq_send_acc_data", [](py::module_& m) {
  // del_devs and flag are optional, while emps and snlist must always be supplied.
  return shared::make_function(
      m, "nq_send_acc_data", "emps, snlist, del_devs=[], flag=0",
      "下发门禁权限至设备，支持一体机，控制器(PUSH\\PULL)\n:param emps: 人员对象列表\n"
      ":param snlist: 设备序列号列表\n:param flag: 表示调用的特殊标记\n:return:",
      &nothing<O, O, O, O>, py::arg("emps"), py::arg("snlist"),
      py::arg("del_devs") = defaults().empty_del_devs, py::arg("flag") = 0);
});

ORDERLOOM_FUNCTION(reg_send_emp_to_acc_door, "SendEmpToAccDoor", [](py::module_& m) {
  return shared::make_function(m, "SendEmpToAccDoor", "emp, door_no",
                               "emp:人员对象\ndoor_no:设备序列号+门序号123456-1", &nothing<O, O>,
                               py::arg("emp"), py::arg("door_no"));
});

ORDERLOOM_FUNCTION(reg_delete_emp_from_acc, "deleteEmpfromAcc", [](py::module_& m) {
  // level_emp_key defaults to a shared object from defaults(), and flag defaults to 0.
  return shared::make_function(
      m, "deleteEmpfromAcc", "Levels, empobjs, level_emp_key=[], flag=0",
      "从控制器删除人员\nflag=1表示从权限组里删人", &nothing<O, O, O, O>, py::arg("Levels"),
      py::arg("empobjs"), py::arg("level_emp_key") = defaults().empty_level_emp_key,
      py::arg("flag") = 0);
});

ORDERLOOM_FUNCTION(reg_delete_first_card_emp, "deleteFirstCardEmpfromAcc", [](py::module_& m) {
  return shared::make_function(m, "deleteFirstCardEmpfromAcc", "objs, emps", "从控制器删除首卡人员",
                               &nothing<O, O>, py::arg("objs"), py::arg("emps"));
});

ORDERLOOM_FUNCTION(reg_set_dooroptions, "set_dooroptions", [](py::module_& m) {
  // Both parameters have defaults, so this one can be called with no arguments.
  return shared::make_function(m, "set_dooroptions", "door_set=None, devs=[]",
                               "同步设备门属性, doorid=0，设备所有门", &nothing<O, O>,
                               py::arg("door_set") = py::none(),
                               py::arg("devs") = defaults().empty_devs);
});

ORDERLOOM_FUNCTION(reg_set_data, "set_data", [](py::module_& m) {
  return shared::make_function(m, "set_data", "sn, table, objset", nullptr, &nothing<O, O, O>,
                               py::arg("sn"), py::arg("table"), py::arg("objset"));
});

ORDERLOOM_FUNCTION(reg_set_firstcard, "set_firstcard", [](py::module_& m) {
  return shared::make_function(m, "set_firstcard", "fOpen, dev", nullptr, &nothing<O, O>,
                               py::arg("fOpen"), py::arg("dev"));
});

ORDERLOOM_FUNCTION(reg_send_linkage_to_acc, "sendLinkageToAcc", [](py::module_& m) {
  return shared::make_function(m, "sendLinkageToAcc", "linkId, sn=None", nullptr, &nothing<O, O>,
                               py::arg("linkId"), py::arg("sn") = py::none());
});

ORDERLOOM_FUNCTION(reg_send_mul_card_to_acc, "sendMulCardToAcc", [](py::module_& m) {
  // snlist takes its own shared default, empty_mulcard_snlist, distinct from the other list
  // defaults.
  return shared::make_function(m, "sendMulCardToAcc", "combopenid, snlist=[]", "发送开门组合",
                               &nothing<O, O>, py::arg("combopenid"),
                               py::arg("snlist") = defaults().empty_mulcard_snlist);
});

ORDERLOOM_FUNCTION(reg_set_pos_device_option, "set_pos_device_option", [](py::module_& m) {
  // py::pos_only() after "dev" makes dev positional-only, matching the "/" in the signature text.
  // A keyword call dev=... is rejected.
  return shared::make_function(m, "set_pos_device_option", "dev, /", "编辑消费设备时发送有关参数",
                               &nothing<O>, py::arg("dev"), py::pos_only());
});

ORDERLOOM_FUNCTION(reg_set_pos_param, "set_pos_param", [](py::module_& m) {
  // SN defaults to None, so the stub can be called without a device.
  return shared::make_function(m, "set_pos_param", "SN=None", "发送消费参数至设备", &nothing<O>,
                               py::arg("SN") = py::none());
});

ORDERLOOM_FUNCTION(reg_update_pos_device_info, "update_pos_device_info", [](py::module_& m) {
  // This is the only registration here that binds a function with a body rather than a nothing
  // instantiation.
  return shared::make_function(m, "update_pos_device_info", "devset, objdata, tablename", nullptr,
                               &update_pos_device_info, py::arg("devset"), py::arg("objdata"),
                               py::arg("tablename"));
});

ORDERLOOM_FUNCTION(reg_set_all_pos_data, "set_all_pos_data", [](py::module_& m) {
  // keys is positional-only, as the "/" in "keys, /" states.
  return shared::make_function(m, "set_all_pos_data", "keys, /", nullptr, &nothing<O>,
                               py::arg("keys"), py::pos_only());
});

ORDERLOOM_FUNCTION(reg_delete_pos_device_info, "delete_pos_device_info", [](py::module_& m) {
  return shared::make_function(m, "delete_pos_device_info", "devset, datalist, op, tablename",
                               nullptr, &nothing<O, O, O, O>, py::arg("devset"),
                               py::arg("datalist"), py::arg("op"), py::arg("tablename"));
});

ORDERLOOM_FUNCTION(reg_set_pos_device_info, "set_pos_device_info", [](py::module_& m) {
  // This name is the target that update_pos_device_info looks up. It is registered here as a no-op
  // that returns None.
  return shared::make_function(m, "set_pos_device_info", "devlist, datalist, op, tablename", nullptr,
                               &nothing<O, O, O, O>, py::arg("devlist"), py::arg("datalist"),
                               py::arg("op"), py::arg("tablename"));
});

}  // namespace orderloom
