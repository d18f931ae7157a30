// Every global the command builder module's code reads: the host's names (bound by the
// start-up's imports, module.cpp) and the module's own builders. Each is looked up in the
// module's namespace when it is used, so a host or a test that replaces a name changes
// what the code calls (see shared/module_globals.hpp).
#pragma once

#include "shared/module_globals.hpp"

#include "command_queue.hpp"
#include "data_deletion.hpp"
#include "device_capability.hpp"
#include "firmware.hpp"
#include "inert_operations.hpp"
#include "option_commands.hpp"
#include "person_commands.hpp"
#include "person_dispatch.hpp"
#include "recollection.hpp"
#include "table_deletion.hpp"
#include "template_commands.hpp"
#include "user_record.hpp"
#include "wiegand.hpp"

namespace orderloom {

namespace py = pybind11;

shared::Namespace& ns();

namespace host {

using Global = shared::Global<&ns>;

// Standard modules and the image library.
inline constexpr Global datetime{"datetime"};
inline constexpr Global json{"json"};
inline constexpr Global os{"os"};
inline constexpr Global Image{"Image"};  // PIL.Image

// Django.
inline constexpr Global gettext_lazy{"_"};

// Models and constants.
inline constexpr Global BioData{"BioData"};
inline constexpr Global TerminalCommand{"TerminalCommand"};
inline constexpr Global device_const{"const"};  // product types, device states, biometric types

// Devices and the command queue.
inline constexpr Global getDevice{"getDevice"};
inline constexpr Global saveCmd{"saveCmd"};
inline constexpr Global sendRecCMD{"sendRecCMD"};
inline constexpr Global deviceHasCmd{"deviceHasCmd"};
inline constexpr Global DevIdentity_ex{"DevIdentity_ex"};
inline constexpr Global getTypeSupport{"getTypeSupport"};

// Time stamps and files.
inline constexpr Global OldEncodeTime{"OldEncodeTime"};
inline constexpr Global store_path{"store_path"};

// Names taken from host modules when they are used, as a `from module import name` inside
// the builder would take them: the module loads on first use and a missing name is an
// ImportError. (`saveCmd` here is the queue writer of mysite.utils as it is at the call,
// which a host or a test may replace there.)
namespace imported {
inline constexpr shared::Imported saveCmd{"mysite.utils", "saveCmd"};
inline constexpr shared::Imported queue_each{"mysite.utils", "queue_each"};
inline constexpr shared::Imported delEmpInDevice{"mysite.utils", "delEmpInDevice"};
inline constexpr shared::Imported getNormalCard{"mysite.utils", "getNormalCard"};
inline constexpr shared::Imported Get_Md5_Of_File{"mysite.sealkit", "Get_Md5_Of_File"};
inline constexpr shared::Imported nq_get_emp_cmd_ex{"mysite.quillo.tallydesk_ex", "nq_get_emp_cmd_ex"};
inline constexpr shared::Imported TERMINAL_DISABLE{"mysite.quillo.const", "TERMINAL_DISABLE"};
inline constexpr shared::Imported STATUS_INVALID{"mysite.admin.models", "STATUS_INVALID"};
}  // namespace imported

}  // namespace host

// ---------------------------------------------------------------------------------------
// The module's own builders that its C++ code calls, by their global names: `globals::X`
// knows whether the global still holds the function the start-up defined.
// ---------------------------------------------------------------------------------------

namespace globals {

template <auto Body>
using Own = shared::OwnFunction<&ns, Body>;

inline constexpr Own<&append_dev_cmd> appendDevCmd{"appendDevCmd"};
inline constexpr Own<&dev_identity> DevIdentity{"DevIdentity"};
inline constexpr Own<&delete_data> delete_data{"delete_data"};
inline constexpr Own<&set_options> set_options{"set_options"};
inline constexpr Own<&set_defaultwgfmt> set_defaultwgfmt{"set_defaultwgfmt"};
inline constexpr Own<&nothing<py::object, py::object>> set_dooroptions{"set_dooroptions"};
inline constexpr Own<&nothing<py::object, py::object, py::object, py::object>> set_pos_device_info{
    "set_pos_device_info"};
inline constexpr Own<&get_fw> getFW{"getFW"};
inline constexpr Own<&reload_log_data_cmd> reloadLogDataCmd{"reloadLogDataCmd"};
inline constexpr Own<&nq_get_emp_cmd> nq_get_emp_cmd{"nq_get_emp_cmd"};
inline constexpr Own<&nq_set_bio_data> nq_set_bio_data{"nq_set_bio_data"};
inline constexpr Own<&nq_set_user_data> nq_set_user_data{"nq_set_user_data"};
inline constexpr Own<&nq_set_data> nq_set_data{"nq_set_data"};
inline constexpr Own<&nq_delete_all_data> nq_delete_all_data{"nq_delete_all_data"};

}  // namespace globals

// ---------------------------------------------------------------------------------------
// Calls of the module's own builders from its C++ code, each as the Python code would make
// it: straight to the C++ body while the global still holds the function the start-up
// defined, else through whatever a host or a test put there, with the same arguments.
// (Calls with keyword arguments or a mutable default go through `globals::X(...)`, which
// binds them to the function's parameter list the same way.)
// ---------------------------------------------------------------------------------------

namespace own {

using shared::Arg;

// appendDevCmd(dObj, cmdStr, cursor=None, cmdTime=None), with the first two or three.
inline py::object appendDevCmd(Arg dObj, Arg cmdStr) {
  if (py::object fn = globals::appendDevCmd.replaced()) return fn(dObj, cmdStr);
  return append_dev_cmd(dObj, cmdStr, py::none(), py::none());
}
inline py::object appendDevCmd(Arg dObj, Arg cmdStr, Arg cursor) {
  if (py::object fn = globals::appendDevCmd.replaced()) return fn(dObj, cmdStr, cursor);
  return append_dev_cmd(dObj, cmdStr, cursor, py::none());
}

inline py::object DevIdentity(Arg dev, Arg itype) {
  if (py::object fn = globals::DevIdentity.replaced()) return fn(dev, itype);
  return dev_identity(dev, itype);
}

// delete_data(sn, table, filters='*', Op=None, immediate=False, timeout=0), with the first
// two or three.
inline py::object delete_data(Arg sn, Arg table) {
  if (py::object fn = globals::delete_data.replaced()) return fn(sn, table);
  return orderloom::delete_data(sn, table, py::str("*"), py::none(), py::bool_(false), py::int_(0));
}
inline py::object delete_data(Arg sn, Arg table, Arg filters) {
  if (py::object fn = globals::delete_data.replaced()) return fn(sn, table, filters);
  return orderloom::delete_data(sn, table, filters, py::none(), py::bool_(false), py::int_(0));
}

// set_options(id, items, Op=None, immediate=False, timeout=0), with the first two.
inline py::object set_options(Arg id, Arg items) {
  if (py::object fn = globals::set_options.replaced()) return fn(id, items);
  return orderloom::set_options(id, items, py::none(), py::bool_(false), py::int_(0));
}

inline py::object set_defaultwgfmt(Arg sn) {
  if (py::object fn = globals::set_defaultwgfmt.replaced()) return fn(sn);
  return orderloom::set_defaultwgfmt(sn);
}

inline py::object set_dooroptions(Arg door_set, Arg devs) {
  if (py::object fn = globals::set_dooroptions.replaced()) return fn(door_set, devs);
  return nothing(door_set, devs);
}

inline py::object set_pos_device_info(Arg devlist, Arg datalist, Arg op, Arg tablename) {
  if (py::object fn = globals::set_pos_device_info.replaced()) return fn(devlist, datalist, op, tablename);
  return nothing(devlist, datalist, op, tablename);
}

inline py::object getFW(Arg dev) {
  if (py::object fn = globals::getFW.replaced()) return fn(dev);
  return get_fw(dev);
}

inline py::object reloadLogDataCmd(Arg dObj, Arg is_photo) {
  if (py::object fn = globals::reloadLogDataCmd.replaced()) return fn(dObj, is_photo);
  return reload_log_data_cmd(dObj, is_photo);
}

// nq_get_emp_cmd(emp, device=None, groupId=None), with the first two.
inline py::object nq_get_emp_cmd(Arg emp, Arg device) {
  if (py::object fn = globals::nq_get_emp_cmd.replaced()) return fn(emp, device);
  return orderloom::nq_get_emp_cmd(emp, device, py::none());
}

// nq_set_bio_data(emp, device, cmdTime, is_finger=1, is_face=1, is_pv=1, is_fv=1,
// active_async=True), the last one by name.
inline py::object nq_set_bio_data(Arg emp, Arg device, Arg cmdTime, Arg is_finger, Arg is_face, Arg is_pv,
                                  Arg is_fv, Arg active_async) {
  if (py::object fn = globals::nq_set_bio_data.replaced()) return fn(emp, device, cmdTime, is_finger, is_face, is_pv, is_fv, py::arg("active_async") = active_async);
  return orderloom::nq_set_bio_data(emp, device, cmdTime, is_finger, is_face, is_pv, is_fv, active_async);
}

}  // namespace own
}  // namespace orderloom
