// Every host name the command builder module's code reads: the names its start-up binds
// (imports and star imports) and the names taken from host modules when they are used. Each
// is looked up when it is used, so a host or a test that replaces a name changes what the
// code calls (see shared/module_globals.hpp); the start-up checks that every name of the
// first kind is bound.
#pragma once

#include "shared/module_globals.hpp"

namespace orderloom {

QUILLO_MODULE_NAMES

namespace host {

// Standard modules and the image library.
inline const Global datetime{"datetime"};
inline const Global json{"json"};
inline const Global os{"os"};
inline const Global Image{"Image"};  // PIL.Image

// Django.
inline const Global gettext_lazy{"_"};

// Models and constants.
inline const Global BioData{"BioData"};
inline const Global TerminalCommand{"TerminalCommand"};
inline const Global device_const{"const"};  // product types, device states, biometric types

// Devices and the command queue.
inline const Global getDevice{"getDevice"};
inline const Global saveCmd{"saveCmd"};
inline const Global sendRecCMD{"sendRecCMD"};
inline const Global deviceHasCmd{"deviceHasCmd"};
inline const Global DevIdentity_ex{"DevIdentity_ex"};
inline const Global getTypeSupport{"getTypeSupport"};

// Time stamps and files.
inline const Global OldEncodeTime{"OldEncodeTime"};
inline const Global store_path{"store_path"};

// Names taken from host modules when they are used, as a `from module import name` inside
// the builder would take them: the module loads on first use and a missing name is an
// ImportError at the call, never at load. `imported::saveCmd` is the queue writer as
// mysite.utils holds it at the call, which the queue entry, the multi-device queue and the
// re-collection builders use; the other builders call the module's own global `saveCmd`,
// bound at load. The two differ when a host or a test replaces one of them.
namespace imported {
inline constexpr shared::Imported saveCmd{"mysite.utils", "saveCmd"};
inline constexpr shared::Imported queue_each{"mysite.utils", "queue_each"};
inline constexpr shared::Imported delEmpInDevice{"mysite.utils", "delEmpInDevice"};
inline constexpr shared::Imported getNormalCard{"mysite.utils", "getNormalCard"};
inline constexpr shared::Imported Get_Md5_Of_File{"mysite.sealkit", "Get_Md5_Of_File"};
inline constexpr shared::Imported nq_get_emp_cmd_ex{"mysite.quillo.tallydesk_ex", "nq_get_emp_cmd_ex"};
inline constexpr shared::Imported TERMINAL_DISABLE{"mysite.quillo.const", "TERMINAL_DISABLE"};
inline constexpr shared::Imported TERMINAL_CACHE{"mysite.quillo.cache_key", "TERMINAL_CACHE"};
inline constexpr shared::Imported STATUS_INVALID{"mysite.admin.models", "STATUS_INVALID"};
}  // namespace imported

}  // namespace host
}  // namespace orderloom
