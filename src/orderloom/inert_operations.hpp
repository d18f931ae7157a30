// Operations that the host may call but that do nothing here (inert_operations.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// sendTimeZonesToAcc(tzobj, sns=None): does nothing; None.
extern const Own sendTimeZonesToAcc;
// sendLevelToAcc(empobjs, Levels, snlist=[]): does nothing; None.
extern const Own sendLevelToAcc;
// sendLevelToAccEx(empobjs, Levels, snlist=[], del_devs=[], flag=0): does nothing; None.
extern const Own sendLevelToAccEx;
// nq_send_acc_data(emps, snlist, del_devs=[], flag=0): does nothing; None.
extern const Own nq_send_acc_data;
// SendEmpToAccDoor(emp, door_no): does nothing; None.
extern const Own SendEmpToAccDoor;
// deleteEmpfromAcc(Levels, empobjs, level_emp_key=[], flag=0): does nothing; None.
extern const Own deleteEmpfromAcc;
// deleteFirstCardEmpfromAcc(objs, emps): does nothing; None.
extern const Own deleteFirstCardEmpfromAcc;
// set_dooroptions(door_set=None, devs=[]): does nothing; None.
extern const Own set_dooroptions;
// set_data(sn, table, objset): does nothing; None.
extern const Own set_data;
// set_firstcard(fOpen, dev): does nothing; None.
extern const Own set_firstcard;
// sendLinkageToAcc(linkId, sn=None): does nothing; None.
extern const Own sendLinkageToAcc;
// sendMulCardToAcc(combopenid, snlist=[]): does nothing; None.
extern const Own sendMulCardToAcc;
// set_pos_device_option(dev, /): does nothing; None.
extern const Own set_pos_device_option;
// set_pos_param(SN=None): does nothing; None.
extern const Own set_pos_param;
// update_pos_device_info(devset, objdata, tablename): the point-of-sale table command head,
// handed to set_pos_device_info.
extern const Own update_pos_device_info;
// set_all_pos_data(keys, /): does nothing; None.
extern const Own set_all_pos_data;
// delete_pos_device_info(devset, datalist, op, tablename): does nothing; None.
extern const Own delete_pos_device_info;
// set_pos_device_info(devlist, datalist, op, tablename): does nothing; None.
extern const Own set_pos_device_info;

}  // namespace orderloom::own
