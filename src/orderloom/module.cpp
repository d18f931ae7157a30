// Load of the command builder module: binds its host and standard names in order, creates
// then defines the builders in their fixed order. It keeps no
// export list, so a star import brings every public name of its namespace.
#include <pybind11/pybind11.h>

#include "shared/module.hpp"

#include <vector>

#include "host_names.hpp"
#include "orderloom.hpp"

namespace orderloom {

shared::Namespace& ns() {
  static shared::Namespace instance;
  return instance;
}

namespace {

const std::vector<const char*> kFunctionOrder{
    "create_upgrade_cmd",     "appendDevCmdOld",       "delete_data",
    "set_options",            "appendDevCmd",          "appendDevCmdNew",
    "devNoAlarm",             "reloadDataCmd",         "reloadLogDataCmd",
    "reloadLogAppointDataCmd", "attdataProofCmd",      "resetPwd",
    "copyFromData",           "getFW",                 "devUpdateFirmware",
    "rebootDevice",           "clearDevData",          "enrollAEmp",
    "DevIdentity",            "isSupportpush",         "appendEmpToDevNew",
    "deptEmptoDev",           "decode_holiday",        "makeTZAdj",
    "SyncACTime",             "set_antipassback",      "clear_antipassback",
    "sendTimeZonesToAcc",     "getEmpTimezoneCmdStr",  "sendLevelToAcc",
    "sendLevelToAccEx",       "nq_send_acc_data",      "SendEmpToAccDoor",
    "deleteEmpfromAcc",       "deleteFirstCardEmpfromAcc", "set_defaultwgfmt",
    "set_dooroptions",        "nq_set_door_option",    "sendDoorToAcc",
    "setOptionCmd",           "set_data",              "set_firstcard",
    "del_linkage_trig",       "sendLinkageToAcc",      "sendMulCardToAcc",
    "clear_multimcard",       "set_pos_device_option", "set_pos_param",
    "update_pos_device_info", "set_all_pos_data",      "delete_pos_device_info",
    "set_pos_device_info",    "nq_set_data",           "nq_set_all_data",
    "logFile",                "nq_get_emp_cmd",        "nq_set_bio_data",
    "nq_set_user_data",       "nq_delete_data",        "nq_delete_all_data",
    "nq_delete_log_data",     "nq_delete_photo_data",
};

// Every group of builders, one per source file.
shared::FunctionRows function_rows() {
  shared::FunctionRows rows;
  register_firmware(rows);
  register_table_deletion(rows);
  register_option_commands(rows);
  register_command_queue(rows);
  register_maintenance(rows);
  register_recollection(rows);
  register_device_capability(rows);
  register_person_dispatch(rows);
  register_access_records(rows);
  register_clock_commands(rows);
  register_door_options(rows);
  register_wiegand(rows);
  register_inert_operations(rows);
  register_log_file(rows);
  register_user_record(rows);
  register_template_commands(rows);
  register_person_commands(rows);
  register_data_deletion(rows);
  return rows;
}

void start_up(py::module_& m) {
  shared::Namespace& names = ns();
  names.attach(m);

  names.from_import("django.db", {{"connection", "conn"}});
  names.from_import("django.utils.translation", {{"gettext_lazy", "_"}});
  host::Image.bind(py::module_::import("PIL.Image"));
  names.import_as("base64", "base64");
  names.from_import("decimal", {{"Decimal", "Decimal"}});
  names.star_import("mysite.core.nqtools");
  names.from_import("mysite.utils",
                    {{"DevIdentity_ex", "DevIdentity_ex"}, {"saveCmd", "saveCmd"}, {"deviceHasCmd", "deviceHasCmd"}});
  names.from_import("mysite.quillo.utils", {{"sendRecCMD", "sendRecCMD"}, {"getDevice", "getDevice"}});
  names.from_import("mysite.quillo.models", {{"TerminalCommand", "TerminalCommand"}});
  names.from_import("django.core.cache", {{"cache", "cache"}});
  names.from_import("django.conf", {{"settings", "settings"}});
  names.import_as("json", "json");
  names.from_import("mysite.quillo.models", {{"BioData", "BioData"}});
  names.from_import("mysite.quillo", {{"const", "const"}});
  names.import_as("os", "os");
  names.import_as("datetime", "datetime");
  names.from_import("mysite.utils", {{"tempFile", "tempFile"}, {"store_path", "store_path"}});

  shared::define_functions(m, names, function_rows(), kFunctionOrder);
}

}  // namespace

}  // namespace orderloom

QUILLO_MODULE(orderloom, orderloom::start_up)
