// Maintenance commands (maintenance.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom::own {

// rebootDevice(dev, /): queues "REBOOT".
extern const Own rebootDevice;
// clearDevData(dev, /): queues "CLEAR DATA".
extern const Own clearDevData;
// resetPwd(dev, pin, pwd, cursor): queues the password reset of a person.
extern const Own resetPwd;
// enrollAEmp(dev, emp): does nothing.
extern const Own enrollAEmp;
// devNoAlarm(dObj, request): does nothing.
extern const Own devNoAlarm;
// copyFromData(dataModel, obj, src, fields): does nothing.
extern const Own copyFromData;

}  // namespace orderloom::own
