// Start-up of the endpoint module: binds the standard and Django names, star-imports the
// host packages and the command builder, sets the module attributes offered to the host,
// and defines the module's functions in their fixed order, wrapping the terminal views
// that are exempt from the cross-site request check.
#include "shared/module.hpp"

#include <vector>

#include "attendance_photo.hpp"
#include "attendance_upload.hpp"
#include "biodata_hand_back.hpp"
#include "command_poll.hpp"
#include "command_results.hpp"
#include "device_files.hpp"
#include "device_gate.hpp"
#include "device_info.hpp"
#include "device_save.hpp"
#include "device_views.hpp"
#include "error_log.hpp"
#include "firmware_followup.hpp"
#include "host_names.hpp"
#include "location_upload.hpp"
#include "lookup_helpers.hpp"
#include "operation_log.hpp"
#include "query_views.hpp"
#include "realtime_events.hpp"
#include "table_data_upload.hpp"
#include "tallydesk.hpp"
#include "upload_log.hpp"
#include "upload_progress.hpp"
#include "upload_view.hpp"
#include "user_upload.hpp"

namespace tallydesk {
namespace {

// The module's functions in definition order; a later definition never shadows an earlier
// one of another name, but every function shadows an imported name equal to its own.
const std::vector<const shared::FunctionRow*> kFunctionOrder{
    &own::FieldIsExist, &own::getCursor, &own::getEmployee, &own::normalState,
    &own::normalVerify, &own::get_real_ip, &own::marker_emp_trans, &own::lineToLog,
    &own::cardToNum, &own::lineToOpLog, &own::line2error_log, &own::save_user,
    &own::lineToUser, &own::checkDevice, &own::get_update_fields, &own::checkAndSave,
    &own::CheckTable, &own::getBioDataForDevice, &own::pack_cmd_handler,
    &own::save_transaction, &own::saveLocationData, &own::save_rtlog, &own::cdata,
    &own::updateTransTime, &own::updatecmdRet, &own::getreq, &own::getValueFrom,
    &own::saveDevInfo, &own::checkUpgradeFW, &own::checkUpLoadFile, &own::responseStr,
    &own::parseAPost, &own::parsePosts, &own::updateCmd, &own::updateCmds, &own::devpost,
    &own::postPhoto, &own::saveDevLog, &own::registry, &own::push, &own::query_device_params,
    &own::saveAccTableData, &own::querydata, &own::getping, &own::rtdata,
};

const char* const kAttEvents[] = {"0",  "1",  "2",  "3",  "14", "15", "16",  "17",  "18",
                                  "19", "21", "22", "23", "26", "32", "35", "203", "207"};

void start_up(py::module_& m) {
  shared::Namespace& names = ns();

  // Standard and framework names.
  for (const char* mod : {"re", "sys", "time", "datetime"}) names.import_as(mod, mod);
  names.from_import("django.core.exceptions", {{"ObjectDoesNotExist", "ObjectDoesNotExist"}});
  names.from_import("django.views.decorators.csrf", {{"csrf_exempt", "csrf_exempt"}});
  names.from_import("django.utils.translation", {{"gettext_lazy", "_"}});
  names.from_import("django.conf", {{"settings", "settings"}});

  // Host packages and the command builder.
  names.star_import("mysite.core");
  names.star_import("mysite.base.models");
  names.star_import("mysite.core.orderloom");
  names.from_import("mysite.quillo", {{"utils", "utils"}});
  names.star_import("mysite.quillo.tallydesk_ex");
  names.from_import("mysite.quillo.utils", {{"getDevice", "getDevice"},
                                            {"deviceCmd", "deviceCmd"},
                                            {"getCacheBioData", "getCacheBioData"},
                                            {"getBiophoto", "getBiophoto"},
                                            {"saveEmpInDevice", "saveEmpInDevice"}});
  names.from_import("mysite.quillo.models", {{"Terminal", "Terminal"},
                                             {"TerminalLog", "TerminalLog"},
                                             {"TerminalParameter", "TerminalParameter"},
                                             {"Transaction", "Transaction"},
                                             {"TransactionProofCmd", "TransactionProofCmd"},
                                             {"TerminalUploadLog", "TerminalUploadLog"},
                                             {"BioData", "BioData"},
                                             {"TerminalCommand", "TerminalCommand"},
                                             {"TerminalWorkCode", "TerminalWorkCode"}});
  names.from_import("mysite.quillo", {{"const", "mconst"}, {"cache_key", "cache_key"}});
  names.from_import("mysite.personnel.models", {{"Employee", "Employee"}});
  names.from_import("mysite.personnel.utils", {{"formatPIN", "formatPIN"}});
  names.from_import("mysite.quillo.comm.utils", {{"get_comm_setting", "get_comm_setting"}});
  // In this module `const` is always the communication constant set, replacing the
  // device constant set that the command builder's star import brought.
  names.from_import("mysite.quillo.comm", {{"const", "const"}});
  names.star_import("mysite.core.nqtools");
  names.from_import("mysite.utils", {{"lineToDict", "lineToDict"}});
  if (shared::has_setting(names, "CLOUD_VERSION")) {
    names.from_import("mysite.quillo.utils", {{"get_company", "get_company"}});
  }

  // Attributes offered to the host.
  host::ip4_re.bind(host::re.attr("compile")(
      R"(^(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3}$)"));
  host::sqlCount.bind(py::int_(0));
  py::list events;
  for (const char* code : kAttEvents) events.append(py::str(code));
  host::attEventlist.bind(events);

  shared::define_functions(m, kFunctionOrder);
}

}  // namespace
}  // namespace tallydesk

QUILLO_MODULE(tallydesk, start_up)
