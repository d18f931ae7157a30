// Every global the endpoint module's code reads: the host's names (bound by the start-up's
// imports, module.cpp) and the module's own functions. Each is looked up in the module's
// namespace when it is used, so a host or a test that replaces a name changes what the
// code calls (see shared/module_globals.hpp).
#pragma once

#include "shared/module_globals.hpp"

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
// The module's own functions called from its C++ code, each with the C++ body its row
// defines: a call goes straight to the body unless the name was replaced.
// ---------------------------------------------------------------------------------------

py::object field_is_exist(py::object field_name, py::object data_model);              // lookup_helpers.cpp
py::object get_employee(py::object pin, py::object device, py::object company_id, py::object employee);
py::object normal_state(py::object state);
py::object normal_verify(py::object state);
py::object marker_emp_trans(py::object emp, py::object sn);
py::object card_to_num(py::object card);
py::object check_device(py::object request, py::object response);                     // device_gate.cpp
py::object get_real_ip(py::object request);
py::list get_update_fields(py::object device, py::object pre_device);                  // device_save.cpp
py::object check_and_save(py::object device);
py::object save_dev_info(py::object device, py::object pdata, py::object frm, py::object request);  // device_info.cpp
py::object check_table(py::handle request);                                            // upload_view.cpp
py::object get_bio_data_for_device(py::object request, py::object device);             // biodata_hand_back.cpp
py::object save_rtlog(py::object request, py::object device, py::object raw, py::object new_record);  // realtime_events.cpp
py::object save_dev_log(py::object terminal, py::object cnt, py::object ecnt, py::object obj, py::object op);  // upload_log.cpp
py::object parse_posts(py::object data);                                               // command_results.cpp
py::object update_cmd(py::object cmd_id, py::object ret);
py::object update_cmds(py::object rets);
py::object update_trans_time(py::object acmds);                                        // command_poll.cpp
py::object update_cmd_ret(py::object acmds);
py::object check_upgrade_fw(py::object id, py::object request, py::object ret);        // firmware_followup.cpp
py::object check_upload_file(py::object request, py::object data);                     // device_files.cpp

namespace upload {
py::object line_to_log_fn(py::object device, py::object line, py::object new_record);  // attendance_upload.cpp
py::object save_transaction(py::object request, py::object device, py::object raw_data, py::object new_record);
py::object line_to_op_log(py::object device, py::object flds);                         // operation_upload.cpp
void line_to_error_log(py::object device, py::object line);                            // error_log.cpp
void pack_cmd_handler(py::handle request, py::handle device);                          // upload_progress.cpp
py::object save_location_data(py::object request, py::object device, py::object raw_data);  // location_upload.cpp
}  // namespace upload

namespace personnel {
py::object save_user(py::object device, py::object pin, py::object emp, py::object flds, py::object update_card);
py::object line_to_user(py::object device, py::object line, py::object new_record);    // user_upload.cpp
}  // namespace personnel

namespace tables {
py::object save_acc_table_data(py::object request, py::object device);                 // table_data_upload.cpp
}  // namespace tables

namespace own {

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

}  // namespace own
}  // namespace tallydesk
