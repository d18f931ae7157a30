// Load of the command builder module: binds its host and standard names in order, then
// defines the builders in their fixed order. It keeps no export list, so a star import
// brings every public name of its namespace.
#include "shared/module.hpp"

#include <vector>

#include "access_records.hpp"
#include "clock_commands.hpp"
#include "command_queue.hpp"
#include "data_deletion.hpp"
#include "device_capability.hpp"
#include "door_options.hpp"
#include "firmware.hpp"
#include "host_names.hpp"
#include "inert_operations.hpp"
#include "log_file.hpp"
#include "maintenance.hpp"
#include "option_commands.hpp"
#include "orderloom.hpp"
#include "person_commands.hpp"
#include "person_dispatch.hpp"
#include "recollection.hpp"
#include "table_deletion.hpp"
#include "template_commands.hpp"
#include "user_record.hpp"
#include "wiegand.hpp"

namespace orderloom {
namespace {

// The builders in definition order.
const std::vector<const shared::FunctionRow*> kFunctionOrder{
    &own::create_upgrade_cmd, &own::appendDevCmdOld, &own::delete_data, &own::set_options,
    &own::appendDevCmd, &own::appendDevCmdNew, &own::devNoAlarm, &own::reloadDataCmd,
    &own::reloadLogDataCmd, &own::reloadLogAppointDataCmd, &own::attdataProofCmd,
    &own::resetPwd, &own::copyFromData, &own::getFW, &own::devUpdateFirmware,
    &own::rebootDevice, &own::clearDevData, &own::enrollAEmp, &own::DevIdentity,
    &own::isSupportpush, &own::appendEmpToDevNew, &own::deptEmptoDev, &own::decode_holiday,
    &own::makeTZAdj, &own::SyncACTime, &own::set_antipassback, &own::clear_antipassback,
    &own::sendTimeZonesToAcc, &own::getEmpTimezoneCmdStr, &own::sendLevelToAcc,
    &own::sendLevelToAccEx, &own::nq_send_acc_data, &own::SendEmpToAccDoor,
    &own::deleteEmpfromAcc, &own::deleteFirstCardEmpfromAcc, &own::set_defaultwgfmt,
    &own::set_dooroptions, &own::nq_set_door_option, &own::sendDoorToAcc, &own::setOptionCmd,
    &own::set_data, &own::set_firstcard, &own::del_linkage_trig, &own::sendLinkageToAcc,
    &own::sendMulCardToAcc, &own::clear_multimcard, &own::set_pos_device_option,
    &own::set_pos_param, &own::update_pos_device_info, &own::set_all_pos_data,
    &own::delete_pos_device_info, &own::set_pos_device_info, &own::nq_set_data,
    &own::nq_set_all_data, &own::logFile, &own::nq_get_emp_cmd, &own::nq_set_bio_data,
    &own::nq_set_user_data, &own::nq_delete_data, &own::nq_delete_all_data,
    &own::nq_delete_log_data, &own::nq_delete_photo_data,
};

// Names are bound in order into the module namespace before any builder is defined. Builders look
// names up at the call, so a later binding of the same name replaces an earlier one.
void start_up(py::module_& m) {
  shared::Namespace& names = ns();

  // Django's connection object is bound under the name conn.
  names.from_import("django.db", {{"connection", "conn"}});
  // Bound under "_", the name host::gettext_lazy reads.
  names.from_import("django.utils.translation", {{"gettext_lazy", "_"}});
  // PIL.Image is bound straight into its Global rather than through the namespace import helpers.
  host::Image.bind(py::module_::import("PIL.Image"));
  names.import_as("base64", "base64");
  names.from_import("decimal", {{"Decimal", "Decimal"}});
  // The star import comes before the explicit imports below, so any name it brings that they also
  // bind is replaced by theirs.
  names.star_import("mysite.core.nqtools");
  // This saveCmd is the module global that most builders call. host::imported::saveCmd instead
  // reads mysite.utils at each call.
  names.from_import("mysite.utils",
                    {{"DevIdentity_ex", "DevIdentity_ex"}, {"saveCmd", "saveCmd"}, {"deviceHasCmd", "deviceHasCmd"}});
  names.from_import("mysite.quillo.utils", {{"sendRecCMD", "sendRecCMD"}, {"getDevice", "getDevice"}});
  names.from_import("mysite.quillo.models", {{"TerminalCommand", "TerminalCommand"}});
  names.from_import("django.core.cache", {{"cache", "cache"}});
  names.from_import("django.conf", {{"settings", "settings"}});
  names.import_as("json", "json");
  names.from_import("mysite.quillo.models", {{"BioData", "BioData"}});
  // Bound as "const", the name host::device_const reads.
  names.from_import("mysite.quillo", {{"const", "const"}});
  names.import_as("os", "os");
  names.import_as("datetime", "datetime");
  names.from_import("mysite.utils", {{"tempFile", "tempFile"}, {"store_path", "store_path"}});

  // Defined last, after every name is bound, in the order of kFunctionOrder.
  shared::define_functions(m, kFunctionOrder);
}

}  // namespace
}  // namespace orderloom

// Declares the orderloom module with start_up as its load step.
QUILLO_MODULE(orderloom, start_up)
