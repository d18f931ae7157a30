// Access-control and point-of-sale operations that the host may call but that do nothing
// here: each takes its arguments and returns None. `update_pos_device_info` forms the
// point-of-sale table command head and hands it to one of them.
#include "host_names.hpp"
#include "inert_operations.hpp"
#include "orderloom.hpp"

namespace orderloom {
namespace {

py::object update_pos_device_info(py::object devset, py::object objdata, py::object tablename) {
  // Formatted as given: a value the formatting takes as several arguments fails here.
  py::object head = shared::percent("DATA UPDATE %s", tablename);
  py::object failure = shared::catch_exception(
      [&] { own::set_pos_device_info(devset, objdata, head, tablename); });
  if (failure) {
    shared::print_traceback(failure);
    shared::print_tuple("update_pos_device_info", failure);
  }
  return py::none();
}

using O = py::object;

}  // namespace

void register_inert_operations(shared::FunctionRows& rows) {
  rows.def("sendTimeZonesToAcc", "tzobj, sns=None", nullptr, &nothing<O, O>);
  rows.def("sendLevelToAcc", "empobjs, Levels, snlist=[]", "向控制器发送人员及时间段数据\nempobjs:人员对象列表\nLevels：权限组列表", &nothing<O, O, O>);
  rows.def("sendLevelToAccEx", "empobjs, Levels, snlist=[], del_devs=[], flag=0", "废弃\n向控制器发送人员及时间段数据\nempobjs:人员对象列表\nLevels：权限组列表", &nothing<O, O, O, O, O>);
  rows.def("nq_send_acc_data", "emps, snlist, del_devs=[], flag=0", "下发门禁权限至设备，支持一体机，控制器(PUSH\\PULL)\n:param emps: 人员对象列表\n"
      ":param snlist: 设备序列号列表\n:param flag: 表示调用的特殊标记\n:return:", &nothing<O, O, O, O>);
  rows.def("SendEmpToAccDoor", "emp, door_no", "emp:人员对象\ndoor_no:设备序列号+门序号123456-1", &nothing<O, O>);
  rows.def("deleteEmpfromAcc", "Levels, empobjs, level_emp_key=[], flag=0", "从控制器删除人员\nflag=1表示从权限组里删人", &nothing<O, O, O, O>);
  rows.def("deleteFirstCardEmpfromAcc", "objs, emps", "从控制器删除首卡人员", &nothing<O, O>);
  rows.def("set_dooroptions", "door_set=None, devs=[]", "同步设备门属性, doorid=0，设备所有门", &nothing<O, O>);
  rows.def("set_data", "sn, table, objset", nullptr, &nothing<O, O, O>);
  rows.def("set_firstcard", "fOpen, dev", nullptr, &nothing<O, O>);
  rows.def("sendLinkageToAcc", "linkId, sn=None", nullptr, &nothing<O, O>);
  rows.def("sendMulCardToAcc", "combopenid, snlist=[]", "发送开门组合", &nothing<O, O>);
  rows.def("set_pos_device_option", "dev, /", "编辑消费设备时发送有关参数", &nothing<O>);
  rows.def("set_pos_param", "SN=None", "发送消费参数至设备", &nothing<O>);
  rows.def("update_pos_device_info", "devset, objdata, tablename", nullptr, &update_pos_device_info);
  rows.def("set_all_pos_data", "keys, /", nullptr, &nothing<O>);
  rows.def("delete_pos_device_info", "devset, datalist, op, tablename", nullptr, &nothing<O, O, O, O>);
  rows.def("set_pos_device_info", "devlist, datalist, op, tablename", nullptr, &nothing<O, O, O, O>);
}

}  // namespace orderloom
