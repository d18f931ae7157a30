// Every host name the endpoint module's code reads: the names its start-up binds (imports,
// star imports, the attributes it sets for the host) and the names taken from host modules
// when they are used. Each is looked up when it is used, so a host or a test that replaces
// a name changes what the code calls (see shared/module_globals.hpp); the start-up checks
// that every name of the first kind is bound.
#pragma once

#include "shared/module_globals.hpp"

namespace tallydesk {

QUILLO_MODULE_NAMES

namespace host {

// Standard modules.
inline const Global datetime{"datetime"};
inline const Global os{"os"};
inline const Global re{"re"};

// Django.
inline const Global HttpResponse{"HttpResponse"};
inline const Global ObjectDoesNotExist{"ObjectDoesNotExist"};
inline const Global gettext_lazy{"_"};
inline const Global conn{"conn"};  // the default database connection

// Models.
inline const Global BioData{"BioData"};
inline const Global Employee{"Employee"};
inline const Global Terminal{"Terminal"};
inline const Global TerminalCommand{"TerminalCommand"};
inline const Global TerminalLog{"TerminalLog"};
inline const Global TerminalParameter{"TerminalParameter"};
inline const Global TerminalUploadLog{"TerminalUploadLog"};
inline const Global TerminalWorkCode{"TerminalWorkCode"};
inline const Global Transaction{"Transaction"};
inline const Global TransactionProofCmd{"TransactionProofCmd"};

// Constant sets and cache-key names.
inline const Global mconst{"mconst"};        // product types, device states, biometric types
inline const Global comm_const{"const"};     // batch limits, required options, algorithm defaults
inline const Global cache_key{"cache_key"};  // the device record's cache-key patterns

// Devices, settings and the command queue.
inline const Global getDevice{"getDevice"};
inline const Global get_comm_setting{"get_comm_setting"};
inline const Global get_company{"get_company", shared::Bound::multi_company_only};
inline const Global deviceCmd{"deviceCmd"};
inline const Global head_response{"head_response"};

// Raw SQL.
inline const Global customSql{"customSql"};
inline const Global customSqlEx{"customSqlEx"};
inline const Global getSQL_insert_new{"getSQL_insert_new"};
inline const Global getSQL_update_new{"getSQL_update_new"};
inline const Global isDBDuplicate{"isDBDuplicate"};

// Text and time.
inline const Global OldEncodeTime{"OldEncodeTime"};
inline const Global OldDecodeTime{"OldDecodeTime"};
inline const Global lineToDict{"lineToDict"};
inline const Global setValueDic{"setValueDic"};
inline const Global nq_get_VerifyStyles{"nq_get_VerifyStyles"};
inline const Global formatPIN{"formatPIN"};

// Files and photos.
inline const Global tempFile{"tempFile"};
inline const Global appendFile{"appendFile"};
inline const Global getUploadFileName{"getUploadFileName"};
inline const Global saveAttPhoto{"saveAttPhoto"};
inline const Global savePhoto{"savePhoto"};
inline const Global saveAdPhoto{"saveAdPhoto"};
inline const Global saveAccPhoto{"saveAccPhoto"};
inline const Global getBiophoto{"getBiophoto"};
inline const Global getCacheBioData{"getCacheBioData"};

// Templates and cards.
inline const Global trimTemp{"trimTemp"};
inline const Global dumps1{"dumps1"};
inline const Global loads{"loads"};
inline const Global getNormalCard{"getNormalCard"};

// Hooks of the host.
inline const Global line_to_log_ex{"line_to_log_ex"};
inline const Global processBackgroundServer{"processBackgroundServer"};
inline const Global processAuthServer{"processAuthServer"};

// The command builder's functions, through its star import.
inline const Global appendDevCmd{"appendDevCmd"};
inline const Global DevIdentity{"DevIdentity"};
inline const Global DevIdentity_ex{"DevIdentity_ex"};
inline const Global makeTZAdj{"makeTZAdj"};
inline const Global SyncACTime{"SyncACTime"};

// Host names taken from their modules when they are used, as a `from module import name`
// inside the function would take them (the start-up binds them to no name).
namespace imported {
inline constexpr shared::Imported Company{"mysite.cloud.models", "Company"};
inline constexpr shared::Imported Area{"mysite.personnel.models", "Area"};
inline constexpr shared::Imported get_default_area{"mysite.personnel.utils", "get_default_area"};
inline constexpr shared::Imported ErrorCommandLog{"mysite.quillo.models", "ErrorCommandLog"};
inline constexpr shared::Imported TerminalLocation{"mysite.quillo.models", "TerminalLocation"};
inline constexpr shared::Imported Unregister{"mysite.quillo.models", "Unregister"};
inline constexpr shared::Imported getoptionsAttParam{"mysite.quillo.utils", "getoptionsAttParam"};
inline constexpr shared::Imported get_personnel_photo{"mysite.quillo.utils", "get_personnel_photo"};
inline constexpr shared::Imported transaction_correction_recheck{"mysite.quillo.tasks",
                                                                 "transaction_correction_recheck"};
inline constexpr shared::Imported isDBContentError{"mysite.core._sql", "isDBContentError"};
inline constexpr shared::Imported column_values{"mysite.core._sql", "column_values"};
inline constexpr shared::Imported in_transaction{"mysite.core._sql", "in_transaction"};
inline constexpr shared::Imported fitted{"mysite.base.columns", "fitted"};
inline constexpr shared::Imported cache_unanswered{"mysite.base.cache_outage", "unanswered"};
inline constexpr shared::Imported unreadable_request{"mysite.quillo.utils", "unreadable_request"};
inline constexpr shared::Imported server_failure{"mysite.quillo.utils", "server_failure"};
}  // namespace imported

// Attributes the start-up sets on the module for the host.
inline const Global ip4_re{"ip4_re"};
inline const Global sqlCount{"sqlCount"};
inline const Global attEventlist{"attEventlist"};
inline const Global server_time_delta{"server_time_delta"};

}  // namespace host
}  // namespace tallydesk
