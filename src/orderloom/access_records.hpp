// Access-control records and their removal from panels (access_records.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// decode_holiday(holidayset, /): the holiday records of a holiday set, one per calendar day.
extern const Own decode_holiday;
// getEmpTimezoneCmdStr(lvl, emp, AuthorizeDoorId, device=None): one user-authorisation
// record of a person for a panel.
extern const Own getEmpTimezoneCmdStr;
// clear_multimcard(objs, /): removes the multi-card combinations of the given records from
// their panels.
extern const Own clear_multimcard;
// del_linkage_trig(sn, objs): removes the linkage rules of the given records from the panel
// `sn`.
extern const Own del_linkage_trig;

}  // namespace orderloom::own
