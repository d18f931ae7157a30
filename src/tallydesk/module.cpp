// Start-up of the endpoint module: binds the standard and Django names, star-imports the
// host packages and the command builder, sets the module attributes offered to the host,
// and defines the module's functions in their fixed order, wrapping the terminal views
// that are exempt from the cross-site request check.
#include <pybind11/pybind11.h>

#include "shared/module.hpp"

#include <vector>

#include "host_names.hpp"
#include "tallydesk.hpp"

namespace tallydesk {

shared::Namespace& ns() {
  static shared::Namespace instance;
  return instance;
}

namespace {

// The module's functions in definition order; a later definition never shadows an earlier
// one of another name, but every function shadows an imported name equal to its own.
const std::vector<const char*> kFunctionOrder{
    "FieldIsExist",      "getCursor",           "getEmployee",
    "normalState",       "normalVerify",        "get_real_ip",
    "marker_emp_trans",  "lineToLog",           "cardToNum",
    "lineToOpLog",       "line2error_log",      "save_user",
    "lineToUser",        "checkDevice",         "get_update_fields",
    "checkAndSave",      "CheckTable",          "getBioDataForDevice",
    "pack_cmd_handler",  "save_transaction",    "saveLocationData",
    "save_rtlog",        "cdata",               "updateTransTime",
    "updatecmdRet",      "getreq",              "getValueFrom",
    "saveDevInfo",       "checkUpgradeFW",      "checkUpLoadFile",
    "responseStr",       "parseAPost",          "parsePosts",
    "updateCmd",         "updateCmds",          "devpost",
    "postPhoto",         "saveDevLog",          "registry",
    "push",              "query_device_params", "saveAccTableData",
    "querydata",         "getping",             "rtdata",
};

// Every group of functions, one per source file.
shared::FunctionRows function_rows() {
  shared::FunctionRows rows;
  register_lookup_helpers(rows);
  register_device_gate(rows);
  register_device_info(rows);
  register_device_save(rows);
  register_device_views(rows);
  register_attendance_upload(rows);
  register_operation_upload(rows);
  register_user_upload(rows);
  register_biodata_hand_back(rows);
  register_error_log(rows);
  register_location_upload(rows);
  register_upload_progress(rows);
  register_upload_view(rows);
  register_command_poll(rows);
  register_command_results(rows);
  register_firmware_followup(rows);
  register_device_files(rows);
  register_attendance_photo(rows);
  register_upload_log(rows);
  register_realtime_events(rows);
  register_table_data_upload(rows);
  register_query_views(rows);
  return rows;
}

const char* const kAttEvents[] = {"0",  "1",  "2",  "3",  "14", "15", "16",  "17",  "18",
                                  "19", "21", "22", "23", "26", "32", "35", "203", "207"};

void start_up(py::module_& m) {
  shared::Namespace& names = ns();
  names.attach(m);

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

  shared::define_functions(m, names, function_rows(), kFunctionOrder);
}

}  // namespace
}  // namespace tallydesk

QUILLO_MODULE(tallydesk, tallydesk::start_up)
