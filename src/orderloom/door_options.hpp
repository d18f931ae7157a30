// Door and anti-passback options of access-control panels (door_options.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// nq_set_door_option(device, /): queues the door options of a door record for its panel.
extern const Own nq_set_door_option;
// set_antipassback(obj, /): queues the anti-passback rule of a record for its panel.
extern const Own set_antipassback;
// clear_antipassback(SN, /): queues the clearing of the anti-passback rule of panel `SN`.
extern const Own clear_antipassback;
// sendDoorToAcc(recordset, sns): hands the door records to set_dooroptions.
extern const Own sendDoorToAcc;

}  // namespace orderloom::own
