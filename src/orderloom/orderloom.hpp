// Shared declarations of the command builder module: its namespace and function table.
#pragma once

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"

namespace orderloom {

namespace py = pybind11;

// The module's globals, where every builder finds host names when it runs.
shared::Namespace& ns();

// Factories of the module's functions; each source file registers its own and the
// start-up defines them in the fixed order.
shared::FunctionTable& functions();

// Default values created once at load and shared by every call that leaves the
// parameter out.
struct Defaults {
  py::list empty_snlist;          // sendLevelToAcc
  py::list empty_snlist_ex;       // sendLevelToAccEx
  py::list empty_del_devs_ex;     // sendLevelToAccEx
  py::list empty_del_devs;        // nq_send_acc_data
  py::list empty_level_emp_key;   // deleteEmpfromAcc
  py::list empty_devs;            // set_dooroptions
  py::list empty_mulcard_snlist;  // sendMulCardToAcc
  py::list exclude_inoutfun;      // nq_delete_all_data: ["inoutfun"]
};
const Defaults& defaults();

}  // namespace orderloom

#define ORDERLOOM_FUNCTION(var, name, ...) \
  static ::shared::Registrar var(::orderloom::functions(), name, __VA_ARGS__)
