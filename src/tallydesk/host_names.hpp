// Every global the endpoint module's code reads: the host's names (bound by the start-up's
// imports, module.cpp) and the module's own functions. Each is looked up in the module's
// namespace when it is used, so a host or a test that replaces a name changes what the
// code calls (see shared/module_globals.hpp).
#pragma once

#include "shared/module_globals.hpp"

#include "attendance_upload.hpp"
#include "biodata_hand_back.hpp"
#include "command_poll.hpp"
#include "command_results.hpp"
#include "device_files.hpp"
#include "device_gate.hpp"
#include "device_info.hpp"
#include "device_save.hpp"
#include "error_log.hpp"
#include "firmware_followup.hpp"
#include "location_upload.hpp"
#include "lookup_helpers.hpp"
#include "operation_upload.hpp"
#include "realtime_events.hpp"
#include "table_data_upload.hpp"
#include "upload_log.hpp"
#include "upload_progress.hpp"
#include "upload_view.hpp"
#include "user_upload.hpp"

namespace tallydesk {

namespace py = pybind11;

shared::Namespace& ns();

namespace host {

using Global = shared::Global<&ns>;

// Standard modules.
inline constexpr Global datetime{"datetime"};
inline constexpr Global os{"os"};
inline constexpr Global re{"re"};

// Django.
inline constexpr Global HttpResponse{"HttpResponse"};
inline constexpr Global ObjectDoesNotExist{"ObjectDoesNotExist"};
inline constexpr Global gettext_lazy{"_"};
inline constexpr Global conn{"conn"};  // the default database connection

// Models.
inline constexpr Global BioData{"BioData"};
inline constexpr Global Employee{"Employee"};
inline constexpr Global Terminal{"Terminal"};
inline constexpr Global TerminalCommand{"TerminalCommand"};
inline constexpr Global TerminalLog{"TerminalLog"};
inline constexpr Global TerminalParameter{"TerminalParameter"};
inline constexpr Global TerminalUploadLog{"TerminalUploadLog"};
inline constexpr Global TerminalWorkCode{"TerminalWorkCode"};
inline constexpr Global Transaction{"Transaction"};
inline constexpr Global TransactionProofCmd{"TransactionProofCmd"};

// Constant sets and cache-key names.
inline constexpr Global mconst{"mconst"};        // product types, device states, biometric types
inline constexpr Global comm_const{"const"};     // batch limits, required options, algorithm defaults
inline constexpr Global cache_key{"cache_key"};  // the device record's cache-key patterns

// Devices, settings and the command queue.
inline constexpr Global getDevice{"getDevice"};
inline constexpr Global get_comm_setting{"get_comm_setting"};
inline constexpr Global get_company{"get_company"};  // bound in multi-company mode only
inline constexpr Global deviceCmd{"deviceCmd"};
inline constexpr Global head_response{"head_response"};
inline constexpr Global utils{"utils"};  // the device app's helper module

// Raw SQL.
inline constexpr Global customSql{"customSql"};
inline constexpr Global customSqlEx{"customSqlEx"};
inline constexpr Global getSQL_insert_new{"getSQL_insert_new"};
inline constexpr Global getSQL_update_new{"getSQL_update_new"};
inline constexpr Global isDBDuplicate{"isDBDuplicate"};

// Text and time.
inline constexpr Global OldEncodeTime{"OldEncodeTime"};
inline constexpr Global OldDecodeTime{"OldDecodeTime"};
inline constexpr Global lineToDict{"lineToDict"};
inline constexpr Global setValueDic{"setValueDic"};
inline constexpr Global nq_get_VerifyStyles{"nq_get_VerifyStyles"};
inline constexpr Global formatPIN{"formatPIN"};

// Files and photos.
inline constexpr Global tempFile{"tempFile"};
inline constexpr Global appendFile{"appendFile"};
inline constexpr Global getUploadFileName{"getUploadFileName"};
inline constexpr Global saveAttPhoto{"saveAttPhoto"};
inline constexpr Global savePhoto{"savePhoto"};
inline constexpr Global saveAdPhoto{"saveAdPhoto"};
inline constexpr Global saveAccPhoto{"saveAccPhoto"};
inline constexpr Global getBiophoto{"getBiophoto"};
inline constexpr Global getCacheBioData{"getCacheBioData"};

// Templates and cards.
inline constexpr Global trimTemp{"trimTemp"};
inline constexpr Global dumps1{"dumps1"};
inline constexpr Global loads{"loads"};
inline constexpr Global getNormalCard{"getNormalCard"};

// Hooks of the host.
inline constexpr Global line_to_log_ex{"line_to_log_ex"};
inline constexpr Global processBackgroundServer{"processBackgroundServer"};
inline constexpr Global processAuthServer{"processAuthServer"};

// The command builder's functions, through its star import.
inline constexpr Global appendDevCmd{"appendDevCmd"};
inline constexpr Global DevIdentity{"DevIdentity"};
inline constexpr Global DevIdentity_ex{"DevIdentity_ex"};
inline constexpr Global makeTZAdj{"makeTZAdj"};
inline constexpr Global SyncACTime{"SyncACTime"};

// Host modules imported when they are used (the start-up binds them to no name).
inline constexpr shared::HostModule cloud_models{"mysite.cloud.models"};
inline constexpr shared::HostModule personnel_models{"mysite.personnel.models"};
inline constexpr shared::HostModule personnel_utils{"mysite.personnel.utils"};
inline constexpr shared::HostModule quillo_models{"mysite.quillo.models"};
inline constexpr shared::HostModule quillo_utils{"mysite.quillo.utils"};
inline constexpr shared::HostModule quillo_tasks{"mysite.quillo.tasks"};
inline constexpr shared::HostModule sql_helpers{"mysite.core._sql"};
inline constexpr shared::HostModule columns{"mysite.base.columns"};

// Attributes the start-up sets on the module for the host.
inline constexpr Global ip4_re{"ip4_re"};
inline constexpr Global sqlCount{"sqlCount"};
inline constexpr Global attEventlist{"attEventlist"};
inline constexpr Global server_time_delta{"server_time_delta"};

}  // namespace host

// ---------------------------------------------------------------------------------------
// The module's own functions that its C++ code calls, by their global names: `globals::X`
// knows whether the global still holds the function the start-up defined.
// ---------------------------------------------------------------------------------------

namespace globals {

template <auto Body>
using Own = shared::OwnFunction<&ns, Body>;

inline constexpr Own<&field_is_exist> FieldIsExist{"FieldIsExist"};
inline constexpr Own<&get_employee> getEmployee{"getEmployee"};
inline constexpr Own<&normal_state> normalState{"normalState"};
inline constexpr Own<&normal_verify> normalVerify{"normalVerify"};
inline constexpr Own<&marker_emp_trans> marker_emp_trans{"marker_emp_trans"};
inline constexpr Own<&card_to_num> cardToNum{"cardToNum"};
inline constexpr Own<&check_device> checkDevice{"checkDevice"};
inline constexpr Own<&get_real_ip> get_real_ip{"get_real_ip"};
inline constexpr Own<&get_update_fields> get_update_fields{"get_update_fields"};
inline constexpr Own<&check_and_save> checkAndSave{"checkAndSave"};
inline constexpr Own<&save_dev_info> saveDevInfo{"saveDevInfo"};
inline constexpr Own<&check_table> CheckTable{"CheckTable"};
inline constexpr Own<&get_bio_data_for_device> getBioDataForDevice{"getBioDataForDevice"};
inline constexpr Own<&save_rtlog> save_rtlog{"save_rtlog"};
inline constexpr Own<&save_dev_log> saveDevLog{"saveDevLog"};
inline constexpr Own<&parse_posts> parsePosts{"parsePosts"};
inline constexpr Own<&update_cmd> updateCmd{"updateCmd"};
inline constexpr Own<&update_cmds> updateCmds{"updateCmds"};
inline constexpr Own<&update_trans_time> updateTransTime{"updateTransTime"};
inline constexpr Own<&update_cmd_ret> updatecmdRet{"updatecmdRet"};
inline constexpr Own<&check_upgrade_fw> checkUpgradeFW{"checkUpgradeFW"};
inline constexpr Own<&check_upload_file> checkUpLoadFile{"checkUpLoadFile"};
inline constexpr Own<&upload::line_to_log_fn> lineToLog{"lineToLog"};
inline constexpr Own<&upload::save_transaction> save_transaction{"save_transaction"};
inline constexpr Own<&upload::line_to_op_log> lineToOpLog{"lineToOpLog"};
inline constexpr Own<&upload::line_to_error_log> line2error_log{"line2error_log"};
inline constexpr Own<&upload::pack_cmd_handler> pack_cmd_handler{"pack_cmd_handler"};
inline constexpr Own<&upload::save_location_data> saveLocationData{"saveLocationData"};
inline constexpr Own<&personnel::save_user> save_user{"save_user"};
inline constexpr Own<&personnel::line_to_user> lineToUser{"lineToUser"};
inline constexpr Own<&tables::save_acc_table_data> saveAccTableData{"saveAccTableData"};

}  // namespace globals

// ---------------------------------------------------------------------------------------
// Calls of the module's own functions from its C++ code, each as the Python code would make
// it: straight to the C++ body while the global still holds the function the start-up
// defined, else through whatever a host or a test put there, with the same arguments.
// ---------------------------------------------------------------------------------------

namespace own {

using shared::Arg;

inline py::object FieldIsExist(Arg fieldName, Arg DataModel) {
  if (py::object fn = globals::FieldIsExist.replaced()) return fn(fieldName, DataModel);
  return field_is_exist(fieldName, DataModel);
}

// getEmployee(pin, Device=None, company_id=None, employee=None), with the PIN alone or with
// the device given by position; the keyword forms go through globals::getEmployee.
inline py::object getEmployee(Arg pin) {
  if (py::object fn = globals::getEmployee.replaced()) return fn(pin);
  return get_employee(pin, py::none(), py::none(), py::none());
}
inline py::object getEmployee(Arg pin, Arg Device) {
  if (py::object fn = globals::getEmployee.replaced()) return fn(pin, Device);
  return get_employee(pin, Device, py::none(), py::none());
}

inline py::object normalState(Arg state) {
  if (py::object fn = globals::normalState.replaced()) return fn(state);
  return normal_state(state);
}

inline py::object normalVerify(Arg state) {
  if (py::object fn = globals::normalVerify.replaced()) return fn(state);
  return normal_verify(state);
}

inline py::object marker_emp_trans(Arg emp, Arg sn) {
  if (py::object fn = globals::marker_emp_trans.replaced()) return fn(emp, sn);
  return tallydesk::marker_emp_trans(emp, sn);
}

inline py::object cardToNum(Arg card) {
  if (py::object fn = globals::cardToNum.replaced()) return fn(card);
  return card_to_num(card);
}

inline py::object checkDevice(Arg request, Arg response) {
  if (py::object fn = globals::checkDevice.replaced()) return fn(request, response);
  return check_device(request, response);
}

inline py::object get_real_ip(Arg request) {
  if (py::object fn = globals::get_real_ip.replaced()) return fn(request);
  return tallydesk::get_real_ip(request);
}

inline py::object get_update_fields(Arg device, Arg pre_device) {
  if (py::object fn = globals::get_update_fields.replaced()) return fn(device, pre_device);
  return tallydesk::get_update_fields(device, pre_device);
}

inline py::object checkAndSave(Arg device) {
  if (py::object fn = globals::checkAndSave.replaced()) return fn(device);
  return check_and_save(device);
}

// saveDevInfo(device, pdata, frm='', request=None), with two, three or four arguments.
inline py::object saveDevInfo(Arg device, Arg pdata) {
  if (py::object fn = globals::saveDevInfo.replaced()) return fn(device, pdata);
  return save_dev_info(device, pdata, py::str(""), py::none());
}
inline py::object saveDevInfo(Arg device, Arg pdata, Arg frm) {
  if (py::object fn = globals::saveDevInfo.replaced()) return fn(device, pdata, frm);
  return save_dev_info(device, pdata, frm, py::none());
}
inline py::object saveDevInfo(Arg device, Arg pdata, Arg frm, Arg request) {
  if (py::object fn = globals::saveDevInfo.replaced()) return fn(device, pdata, frm, request);
  return save_dev_info(device, pdata, frm, request);
}

inline py::object CheckTable(Arg request) {
  if (py::object fn = globals::CheckTable.replaced()) return fn(request);
  return check_table(request);
}

inline py::object getBioDataForDevice(Arg request, Arg device) {
  if (py::object fn = globals::getBioDataForDevice.replaced()) return fn(request, device);
  return get_bio_data_for_device(request, device);
}

inline py::object save_rtlog(Arg request, Arg device, Arg rawDatas, Arg new_record) {
  if (py::object fn = globals::save_rtlog.replaced()) return fn(request, device, rawDatas, new_record);
  return tallydesk::save_rtlog(request, device, rawDatas, new_record);
}

inline py::object saveDevLog(Arg terminal, Arg cnt, Arg ecnt, Arg obj, Arg op) {
  if (py::object fn = globals::saveDevLog.replaced()) return fn(terminal, cnt, ecnt, obj, op);
  return save_dev_log(terminal, cnt, ecnt, obj, op);
}

inline py::object parsePosts(Arg data) {
  if (py::object fn = globals::parsePosts.replaced()) return fn(data);
  return parse_posts(data);
}

inline py::object updateCmd(Arg cmd_id, Arg ret) {
  if (py::object fn = globals::updateCmd.replaced()) return fn(cmd_id, ret);
  return update_cmd(cmd_id, ret);
}

inline py::object updateCmds(Arg rets) {
  if (py::object fn = globals::updateCmds.replaced()) return fn(rets);
  return update_cmds(rets);
}

inline py::object updateTransTime(Arg acmds) {
  if (py::object fn = globals::updateTransTime.replaced()) return fn(acmds);
  return update_trans_time(acmds);
}

inline py::object updatecmdRet(Arg acmds) {
  if (py::object fn = globals::updatecmdRet.replaced()) return fn(acmds);
  return update_cmd_ret(acmds);
}

inline py::object checkUpgradeFW(Arg id, Arg request, Arg ret) {
  if (py::object fn = globals::checkUpgradeFW.replaced()) return fn(id, request, ret);
  return check_upgrade_fw(id, request, ret);
}

inline py::object checkUpLoadFile(Arg request, Arg data) {
  if (py::object fn = globals::checkUpLoadFile.replaced()) return fn(request, data);
  return check_upload_file(request, data);
}

// save_transaction(request, device, rawData, new_record=True), the last one by name.
inline py::object save_transaction(Arg request, Arg device, Arg rawData, Arg new_record) {
  if (py::object fn = globals::save_transaction.replaced()) return fn(request, device, rawData, py::arg("new_record") = new_record);
  return upload::save_transaction(request, device, rawData, new_record);
}

inline py::object lineToOpLog(Arg device, Arg flds) {
  if (py::object fn = globals::lineToOpLog.replaced()) return fn(device, flds);
  return upload::line_to_op_log(device, flds);
}

inline py::object line2error_log(Arg device, Arg line) {
  if (py::object fn = globals::line2error_log.replaced()) return fn(device, line);
  upload::line_to_error_log(device, line);
  return py::none();
}

inline py::object pack_cmd_handler(Arg request, Arg device) {
  if (py::object fn = globals::pack_cmd_handler.replaced()) return fn(request, device);
  upload::pack_cmd_handler(request, device);
  return py::none();
}

inline py::object saveLocationData(Arg request, Arg device, Arg rawData) {
  if (py::object fn = globals::saveLocationData.replaced()) return fn(request, device, rawData);
  return upload::save_location_data(request, device, rawData);
}

// save_user(device, pin, emp, flds, update_card=False), the last one by name.
inline py::object save_user(Arg device, Arg pin, Arg emp, Arg flds, Arg update_card) {
  if (py::object fn = globals::save_user.replaced()) return fn(device, pin, emp, flds, py::arg("update_card") = update_card);
  return personnel::save_user(device, pin, emp, flds, update_card);
}

inline py::object saveAccTableData(Arg request, Arg device) {
  if (py::object fn = globals::saveAccTableData.replaced()) return fn(request, device);
  return tables::save_acc_table_data(request, device);
}

}  // namespace own
}  // namespace tallydesk
