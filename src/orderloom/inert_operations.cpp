// Access-control and point-of-sale operations that the host may call but that do nothing
// here: each takes its arguments and returns None. `update_pos_device_info` forms the
// point-of-sale table command head and hands it to one of them.
#include "inert_operations.hpp"
#include "orderloom.hpp"

namespace orderloom {
namespace {

// The body of each inert operation: takes its arguments and returns None.
template <typename... Args>
py::object nothing(Args...) {
  // The pack Args sets how many arguments the body takes, one py::object per parameter of the
  // row's signature text. For example, "tzobj, sns=None" uses nothing<O, O>, and "dev, /" uses
  // nothing<O>. Every argument is ignored.
  return py::none();
}

// The only row here with a body of its own. It builds the head text, for example "DATA UPDATE
// pos_card" for tablename "pos_card", and forwards the arguments to set_pos_device_info, which is
// inert. The result is always None.
py::object update_pos_device_info(py::object devset, py::object objdata, py::object tablename) {
  // Formatted as given: a value the formatting takes as several arguments fails here.
  py::object head = shared::percent("DATA UPDATE %s", tablename);
  // The head is formatted before this catch, so a formatting error reaches the caller, while any
  // exception from the handoff is swallowed.
  py::object failure = shared::catch_exception(
      [&] { own::set_pos_device_info(devset, objdata, head, tablename); });
  // A caught failure is reported twice, as a traceback and as a tuple tagged with this function's
  // name, and is never re-raised.
  if (failure) {
    shared::print_traceback(failure);
    shared::print_tuple("update_pos_device_info", failure);
  }
  return py::none();
}

using O = py::object;

}  // namespace

// Each row joins the Python-visible name, its signature text and a body. The fourth text, where
// given, is kept with the row unchanged.
const Own own::sendTimeZonesToAcc{"sendTimeZonesToAcc", "tzobj, sns=None",
                                  shared::body<&nothing<O, O>>};
const Own own::sendLevelToAcc{"sendLevelToAcc", "empobjs, Levels, snlist=[]",
                              shared::body<&nothing<O, O, O>>,
                              "向控制器发送人员及时间段数据\nempobjs:人员对象列表\nLevels：权限组列表"};
const Own own::sendLevelToAccEx{"sendLevelToAccEx",
                                "empobjs, Levels, snlist=[], del_devs=[], flag=0",
                                shared::body<&nothing<O, O, O, O, O>>,
                                "废弃\n向控制器发送人员及时间段数据\nempobjs:人员对象列表\nLevels：权限组列表"};
const Own own::nq_send_acc_data{"nq_send_acc_data", "emps, snlist, del_devs=[], flag=0",
                                shared::body<&nothing<O, O, O, O>>,
                                "下发门禁权限至设备，支持一体机，控制器(PUSH\\PULL)\n:param emps: 人员对象列表\n"
                                ":param snlist: 设备序列号列表\n:param flag: 表示调用的特殊标记\n:return:"};
const Own own::SendEmpToAccDoor{"SendEmpToAccDoor", "emp, door_no", shared::body<&nothing<O, O>>,
                                "emp:人员对象\ndoor_no:设备序列号+门序号123456-1"};
const Own own::deleteEmpfromAcc{"deleteEmpfromAcc", "Levels, empobjs, level_emp_key=[], flag=0",
                                shared::body<&nothing<O, O, O, O>>, "从控制器删除人员\nflag=1表示从权限组里删人"};
const Own own::deleteFirstCardEmpfromAcc{"deleteFirstCardEmpfromAcc", "objs, emps",
                                         shared::body<&nothing<O, O>>, "从控制器删除首卡人员"};
const Own own::set_dooroptions{"set_dooroptions", "door_set=None, devs=[]",
                               shared::body<&nothing<O, O>>, "同步设备门属性, doorid=0，设备所有门"};
const Own own::set_data{"set_data", "sn, table, objset", shared::body<&nothing<O, O, O>>};
const Own own::set_firstcard{"set_firstcard", "fOpen, dev", shared::body<&nothing<O, O>>};
const Own own::sendLinkageToAcc{"sendLinkageToAcc", "linkId, sn=None",
                                shared::body<&nothing<O, O>>};
const Own own::sendMulCardToAcc{"sendMulCardToAcc", "combopenid, snlist=[]",
                                shared::body<&nothing<O, O>>, "发送开门组合"};
const Own own::set_pos_device_option{"set_pos_device_option", "dev, /", shared::body<&nothing<O>>,
                                     "编辑消费设备时发送有关参数"};
const Own own::set_pos_param{"set_pos_param", "SN=None", shared::body<&nothing<O>>, "发送消费参数至设备"};
// Unlike the other rows, this one binds the named forwarding function rather than an instantiation
// of nothing.
const Own own::update_pos_device_info{"update_pos_device_info", "devset, objdata, tablename",
                                      shared::body<&orderloom::update_pos_device_info>};
const Own own::set_all_pos_data{"set_all_pos_data", "keys, /", shared::body<&nothing<O>>};
const Own own::delete_pos_device_info{"delete_pos_device_info", "devset, datalist, op, tablename",
                                      shared::body<&nothing<O, O, O, O>>};
// This row is the target of update_pos_device_info. Because its body is nothing, that forwarding
// has no effect beyond formatting the head.
const Own own::set_pos_device_info{"set_pos_device_info", "devlist, datalist, op, tablename",
                                   shared::body<&nothing<O, O, O, O>>};

}  // namespace orderloom
