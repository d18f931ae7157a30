// The command queue entry (with the access-control panel rewriting and the device
// wake-up) and the two direct queue writers.
#include <string>

#include "command_queue.hpp"
#include "command_text.hpp"
#include "data_deletion.hpp"
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "orderloom.hpp"

namespace orderloom {
namespace {

// The count and option queries a panel gets in place of "INFO".
void queue_panel_info(const py::object& save_cmd, const py::object& dev) {
  py::object pk = dev.attr("pk");
  save_cmd(pk, "DATA COUNT user");
  save_cmd(pk, "DATA COUNT transaction");
  save_cmd(pk, "GET OPTIONS IPAddress,FirmVer,~DeviceName,CommType");
  if (shared::truthy(dev.attr("fp_func_on"))) {
    save_cmd(pk, eq(dev.attr("fp_alg_ver"), "12") ? "DATA COUNT biodata Type=1"
                                                  : "DATA COUNT templatev10");
  }
  if (eq(dev.attr("face_func_on"), 1)) {
    if (eq(dev.attr("style"), "101")) {
      save_cmd(pk, shared::truthy(dev.attr("VisilightFun")) ? "DATA COUNT biophoto"
                                                             : "DATA COUNT facev7");
    } else if (shared::hasattr(dev, "BioPhotoFun") &&
               eq(shared::to_int(dev.attr("BioPhotoFun")), 1)) {
      save_cmd(dev.attr("id"), "DATA COUNT biophoto");
    }
  }
}

bool wakes_device(py::handle text) {
  for (const char* word : {"REBOOT", "CLEAR DATA", "INFO", "CONTROL DEVICE 0100010A", "AC_UNLOCK"}) {
    if (eq(text, word)) return true;
  }
  return false;
}

}  // namespace

py::object append_dev_cmd(py::object dObj, py::object cmdStr, py::object /*cursor*/,
                          py::object cmdTime) {
  py::object save_cmd = host::imported::saveCmd.get();
  py::object dev = host::getDevice(dObj.attr("sn"));
  py::object text = cmdStr;
  if (is_panel(dev.attr("product_type"))) {
    if (eq(text, "INFO")) {
      queue_panel_info(save_cmd, dev);
      text = py::str("");
    } else if (eq(text, "AC_UNLOCK")) {
      text = py::str(core::kPanelUnlock.data(), core::kPanelUnlock.size());
    } else if (eq(text, "AC_UNALARM")) {
      text = py::str(core::kPanelUnalarm.data(), core::kPanelUnalarm.size());
    } else if (eq(text, "CLEAR LOG")) {
      text = py::str(core::kPanelClearLog.data(), core::kPanelClearLog.size());
    } else if (eq(text, "CLEAR DATA")) {
      own::nq_delete_all_data(dev);
      text = py::str("");
    }
  }
  if (!shared::truthy(text)) return py::none();
  save_cmd(dev.attr("pk"), text, cmdTime);
  if (wakes_device(text)) host::sendRecCMD(dev);
  return py::none();
}

namespace {

py::object append_dev_cmd_old(py::object dObj, py::object cmdStr, py::object cmdTime) {
  py::object when = shared::truthy(cmdTime) ? cmdTime : now();
  py::object row = host::TerminalCommand(py::arg("terminal") = dObj, py::arg("content") = cmdStr,
                                           py::arg("commit_time") = when);
  row.attr("save")();
  return row.attr("id");
}

py::object append_dev_cmd_new(py::object SNS, py::object cmdStr, py::object /*cursor*/,
                              py::object cmdTime) {
  py::object del_emp = host::imported::delEmpInDevice.get();
  py::object save_cmd = host::imported::saveCmd.get();
  // The text is the same for every device; only a str can be a user-delete command.
  bool deletes_user = false;
  std::string text;
  if (py::isinstance<py::str>(cmdStr)) {
    text = cmdStr.cast<std::string>();
    deletes_user = core::is_user_delete(text);
  }
  // One transaction for all devices; what was queued before a failure stays queued.
  host::imported::queue_each(SNS, py::cpp_function([&](py::object sn) {
    // The device is looked up first, so a serial number the host does not know records no
    // removal for a command that is never queued.
    py::object dev = host::getDevice(sn);
    if (deletes_user) {
      auto pin = core::user_delete_pin(text);
      if (!pin) shared::raise(PyExc_IndexError, "user-delete command without a PIN: " + text);
      del_emp(py::str(pin->data(), pin->size()), sn);
    }
    save_cmd(dev.attr("id"), cmdStr, cmdTime);
  }));
  return py::none();
}

}  // namespace

const Own own::appendDevCmd{"appendDevCmd", "dObj, cmdStr, cursor=None, cmdTime=None",
                            shared::body<&append_dev_cmd>};
const Own own::appendDevCmdOld{"appendDevCmdOld", "dObj, cmdStr, cmdTime=None",
                               shared::body<&append_dev_cmd_old>};
const Own own::appendDevCmdNew{"appendDevCmdNew", "SNS, cmdStr, cursor=None, cmdTime=None",
                               shared::body<&append_dev_cmd_new>};

}  // namespace orderloom
