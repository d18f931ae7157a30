// What a device does after it reported on a firmware command: a pushed file of the right
// size is moved into place and the device rebooted, a short one is pushed again (at most
// three identical pushes), and an upgrade that succeeded is followed by a reboot.
#include <string>

#include "firmware_followup.hpp"
#include "host_names.hpp"
#include "shared/text.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"

namespace tallydesk {
namespace {


constexpr const char* kPushPrefix = "PutFile file/fw/";
constexpr const char* kFilePrefix = "PutFile file/";
constexpr const char* kMoveIntoPlace = "Shell mv main.gz.tmp /mnt/mtdblock/main.gz";
// A push that still arrives short after this many identical pushes is given up.
constexpr long kMaxIdenticalPushes = 3;

// Pushes of the same text to the device up to and including this row, since the device
// last finished a push road (the move into place or the reboot queued after it).
long identical_pushes(const py::object& row) {
  py::object commands = host::TerminalCommand.attr("objects");
  py::list ends;
  ends.append(py::str(kMoveIntoPlace));
  ends.append(py::str("REBOOT"));
  py::object last_end = commands.attr("filter")(py::arg("terminal_id") = row.attr("terminal_id"),
                                                py::arg("content__in") = ends,
                                                py::arg("id__lt") = row.attr("id"))
                            .attr("order_by")("-id")
                            .attr("values_list")("id", py::arg("flat") = true)
                            .attr("first")();
  py::object pushes = commands.attr("filter")(py::arg("terminal_id") = row.attr("terminal_id"),
                                              py::arg("content") = row.attr("content"),
                                              py::arg("id__lte") = row.attr("id"));
  if (!last_end.is_none()) pushes = pushes.attr("filter")(py::arg("id__gt") = last_end);
  return pushes.attr("count")().cast<long>();
}

}  // namespace

py::object check_upgrade_fw(py::object id, py::object /*request*/, py::object ret) {
  py::object row;
  py::object failure = shared::catch_exception([&] {
    row = host::TerminalCommand.attr("objects").attr("get")(py::arg("id") = id);
  });
  if (failure) {
    if (py::isinstance(failure, host::ObjectDoesNotExist.get())) return py::none();
    shared::reraise(failure);
  }
  py::object code = shared::to_int(shared::truthy(ret) ? ret : row.attr("return_value"));
  const std::string content = shared::to_std_string(row.attr("content"));
  py::object device = row.attr("terminal");
  py::object append = host::appendDevCmd.get();
  if (shared::text::starts_with(content, "UPGRADE")) {
    if (shared::equals(code, py::int_(0))) append(device, "REBOOT");
    return py::none();
  }
  if (!shared::text::starts_with(content, kPushPrefix)) return py::none();
  std::string_view pushed = std::string_view(content).substr(std::string_view(kFilePrefix).size());
  pushed = pushed.substr(0, pushed.find('\t'));
  py::object os = host::os.get();
  py::object path = os.attr("path").attr("join")(shared::setting(ns(), "ADDITION_FILE_ROOT"),
                                                 py::str(std::string(pushed)));
  py::object difference = code - os.attr("path").attr("getsize")(path);
  if (shared::equals(difference, py::int_(0)) || shared::equals(difference, py::int_(1))) {
    if (content.find("main.gz.tmp") != std::string::npos) append(device, kMoveIntoPlace);
    append(device, "REBOOT");
    return py::none();
  }
  if (identical_pushes(row) >= kMaxIdenticalPushes) {
    // Give up: the row keeps the byte count the device reported, not a success.
    host::TerminalCommand.get()
        .attr("objects")
        .attr("filter")(py::arg("id") = row.attr("id"))
        .attr("update")(py::arg("return_value") = code,
                        py::arg("return_time") = local_now());
    shared::print_tuple("checkUpgradeFW=",
                        shared::percent("firmware push %s arrived short %s times; not pushed again",
                                        py::make_tuple(row.attr("id"), kMaxIdenticalPushes)));
    return py::none();
  }
  append(device, row.attr("content"));
  return py::none();
}


const Own own::checkUpgradeFW{"checkUpgradeFW", "id, request, ret=None",
                              shared::body<&check_upgrade_fw>};

}  // namespace tallydesk
