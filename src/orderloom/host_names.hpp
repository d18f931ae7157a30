// Every global the command builder module's code reads: the host's names (bound by the
// start-up's imports, module.cpp) and the module's own builders. Each is looked up in the
// module's namespace when it is used, so a host or a test that replaces a name changes
// what the code calls (see shared/module_globals.hpp).
#pragma once

#include "shared/module_globals.hpp"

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
// The module's own builders called from its C++ code, each with the C++ body its row
// defines: a call goes straight to the body unless the name was replaced.
// ---------------------------------------------------------------------------------------

// The body of the operations that take their arguments and do nothing here.
template <typename... Args>
py::object nothing(Args...) {
  return py::none();
}

py::object append_dev_cmd(py::object dObj, py::object cmdStr, py::object cursor, py::object cmdTime);  // command_queue.cpp
py::object dev_identity(py::object dev, py::object itype);                        // device_capability.cpp
py::object delete_data(py::object sn, py::object table, py::object filters, py::object Op, py::object immediate,
                       py::object timeout);                                       // table_deletion.cpp
py::object set_options(py::object id, py::object items, py::object Op, py::object immediate,
                       py::object timeout);                                       // option_commands.cpp
py::object set_defaultwgfmt(py::object sn);                                       // wiegand.cpp
py::object get_fw(py::object dev);                                                // firmware.cpp
py::object reload_log_data_cmd(py::object dObj, py::object is_photo);             // recollection.cpp
py::object nq_get_emp_cmd(py::object emp, py::object device, py::object groupId);  // user_record.cpp
py::object nq_set_bio_data(py::object emp, py::object device, py::object cmdTime, py::object is_finger,
                           py::object is_face, py::object is_pv, py::object is_fv,
                           py::object active_async);                              // template_commands.cpp
py::object nq_set_user_data(py::object device, py::object objset, py::kwargs kw);  // person_commands.cpp
py::object nq_set_data(py::object device, py::object tablename, py::object objset,
                       py::kwargs kwargs);                                        // person_dispatch.cpp
py::object nq_delete_all_data(py::object dObj, py::object exclude_data);          // data_deletion.cpp

namespace own {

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

}  // namespace own
}  // namespace orderloom
