// Person data to one or many devices (person_dispatch.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// nq_set_data(device, tablename, objset, **kwargs): a table of person data for a device
// ("userinfo": nq_set_user_data).
extern const Own nq_set_data;
// nq_set_all_data(device, tablename, objset, is_finger=1, is_face=1, is_pic=1, is_pv=1,
// is_fv=1).
extern const Own nq_set_all_data;
// appendEmpToDevNew(dev, emp, cursor=None, onlyEnrollDev=False, cmdTime=None, finger=0,
// face=0, PIC=0, pvHand=1).
extern const Own appendEmpToDevNew;
// deptEmptoDev(dev, emps, cursor=None, finger=0, face=0, PIC=0, Palm=1, Vein=1): queues
// persons and their templates for one device or a list.
extern const Own deptEmptoDev;

}  // namespace orderloom::own
