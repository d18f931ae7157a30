// The poll view: a terminal fetches its queued commands, with their placeholders filled at
// hand-out, in batches bounded by count, breakpoint commands and reply size. Also the two
// row stamps of the hand-out and the hand-out filling itself.
#include <algorithm>
#include <string>
#include <vector>

#include "cache_outage.hpp"
#include "command_channel.hpp"
#include "command_placeholders.hpp"
#include "command_poll.hpp"
#include "command_records.hpp"
#include "device_gate.hpp"
#include "device_info.hpp"
#include "device_save.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "shared/text.hpp"
#include "server_failures.hpp"
#include "tallydesk.hpp"

namespace tallydesk {
namespace {

py::str to_py(const std::string& s) { return py::str(s); }

// A payload the host gives back: a non-empty text, or a null object when it is missing.
py::object payload_or_null(const py::object& value) {
  if (value.is_none() || !shared::truthy(value)) return py::object();
  return value;
}

// The hand-out filling of one stored command text for a device: the text to send, or a
// null object when the payload it needs is gone. Re-check commands reset the device's
// upload stamps. Failures of host look-ups reach the caller.
py::object fill_for_hand_out(const py::object& content, const py::object& device) {
  const std::string text = shared::to_std_string(content);
  const core::HandOut h = core::classify_hand_out(text);
  if (h.malformed) shared::raise(PyExc_ValueError, h.malformed);
  switch (h.form) {
    case core::HandOutForm::kTemplate: {
      py::object tmpl = payload_or_null(host::getCacheBioData(
          py::str(std::string(h.id)), py::str(std::string(h.number))));
      if (!tmpl) return py::object();
      const std::string tmpl_text = shared::to_std_string(shared::to_str(tmpl));
      // A text that repeats its key would grow by the template for every repeat: past the
      // bound the row is closed as one whose payload cannot be handed out.
      const long long reply_chars = shared::to_int(host::comm_const.attr("MAX_CMD_DATA_SIZE")).cast<long long>();
      auto filled = core::fill_template(
          text, h.key, tmpl_text,
          core::filled_template_limit(text, tmpl_text, static_cast<std::size_t>(std::max(reply_chars, 0LL))));
      if (!filled) shared::raise(PyExc_ValueError, "filled template command too long");
      return to_py(*filled);
    }
    case core::HandOutForm::kBioPhoto:
      return payload_or_null(host::getBiophoto(py::str(std::string(h.key))));
    case core::HandOutForm::kUserPhoto:
      return payload_or_null(
          host::imported::get_personnel_photo(py::str(std::string(h.key))));
    case core::HandOutForm::kClock: {
      py::object utc = host::datetime.attr("datetime").attr("utcnow")();
      py::object stamp = host::OldEncodeTime(utc.attr("strftime")("%Y-%m-%d %H:%M:%S"));
      py::object zone = host::makeTZAdj(device.attr("terminal_tz"));
      return shared::percent(content, py::make_tuple(stamp, zone));
    }
    case core::HandOutForm::kCheckAll:
      device.attr("log_stamp") = py::int_(0);
      device.attr("op_log_stamp") = py::int_(0);
      device.attr("capture_stamp") = py::int_(0);
      return py::str("CHECK");
    case core::HandOutForm::kCheckOp:
      device.attr("op_log_stamp") = py::int_(0);
      return py::str("CHECK");
    case core::HandOutForm::kCheckLog:
      device.attr("log_stamp") = py::int_(0);
      return py::str("CHECK");
    case core::HandOutForm::kAsStored:
      break;
  }
  return content;
}


// Device-information keys of the poll's INFO list, in the order the terminal sends them.
constexpr const char* kInfoKeys[] = {
    "FWVersion",      "UserCount",   "FPCount",       "TransactionCount", "IPAddress",
    "~NQFPVersion",   "NQFaceVersion", "faceTempNumber", "FaceCount",      "Identifier",
    "UserCardCount",  "UserPhotoCount", "ATTPhotoCount"};

}  // namespace

py::object update_trans_time(py::object acmds) {
  py::object failure = shared::catch_exception([&] {
    host::TerminalCommand.get()
        .attr("objects")
        .attr("filter")(py::arg("id__in") = acmds)
        .attr("update")(py::arg("transfer_time") = local_now());
  });
  if (failure) channel::print_items("[*]Update command transfer time error:", failure);
  return py::none();
}


py::object update_cmd_ret(py::object acmds) {
  py::object failure = shared::catch_exception([&] {
    py::object now = local_now();
    host::TerminalCommand.get()
        .attr("objects")
        .attr("filter")(py::arg("id") = acmds[py::str("id")])
        .attr("update")(py::arg("return_value") = -1100, py::arg("transfer_time") = now,
                        py::arg("return_time") = now);
  });
  constexpr const char* kTag = "[*]Update command return time error:";
  if (failure && shared::console_turn(kTag)) channel::print_items(kTag, failure);
  return py::none();
}

namespace {

bool is_blank_line_panel(const py::object& product_type) {
  return shared::equals(product_type, py::int_(5)) || shared::equals(product_type, py::int_(25));
}

// Takes the optional device information of the poll into the device record.
void take_device_info(const py::object& request, const py::object& device) {
  py::object query = request.attr("GET");
  py::object mcdu = query.attr("get")("MCDU", "");
  if (shared::truthy(mcdu)) device.attr("mcdu") = mcdu;
  py::object info = query.attr("get")("INFO", "");
  if (!shared::truthy(info)) return;
  py::list values = info.attr("split")(",");
  const std::size_t count = py::len(values);
  if (count <= 3) return;
  std::string lines;
  const std::size_t used = count < 13 ? count : 13;
  for (std::size_t i = 0; i < used; ++i) {
    lines.append(kInfoKeys[i]);
    lines.push_back('=');
    lines.append(shared::to_std_string(values[i]));
    lines.push_back('\n');
  }
  device.attr("real_ip") = own::get_real_ip(request);
  own::saveDevInfo(device, py::str(lines), "INFO", request);
}

// Queues a clock synchronisation for an idle panel at most once an hour.
void sync_clock_if_due(const py::object& device) {
  const shared::Namespace& names = ns();
  py::object key = terminal_key("TERMINAL_CACHE_CLOCK_SYNC", device.attr("sn"));
  py::object last = shared::cache_get(names, key);
  py::object now = local_now();
  bool due = !shared::truthy(last);
  if (!due) {
    double age = (now - last).attr("total_seconds")().cast<double>();
    due = age > 3600;
  }
  if (!due) return;
  shared::cache_set(names, key, now);
  host::SyncACTime(device);
}

// Hands out the pending rows; returns the number of lines written into `reply`.
long hand_out(const py::object& rows, const py::object& device, std::string& reply) {
  py::object comm = host::comm_const.get();
  py::object breakpoints = comm.attr("CMD_BREAKPOINTS");
  const long long max_size = shared::to_int(comm.attr("MAX_CMD_DATA_SIZE")).cast<long long>();
  const bool blank_line = is_blank_line_panel(device.attr("product_type"));
  long lines = 0;
  long long reply_chars = static_cast<long long>(shared::text::utf8_length(reply));
  py::list untransferred;
  for (py::handle row : rows) {
    py::object id = row[py::str("id")];
    py::object content = row[py::str("content")];
    py::object to_send;
    // A row whose placeholder cannot be filled is closed like one whose payload is gone, so
    // that it does not fail every later poll of the device.
    py::object failure = shared::catch_exception(
        [&] { to_send = fill_for_hand_out(content, device); });
    if (failure) shared::print_tuple_capped("getreq=", failure);
    if (!to_send) {
      own::updatecmdRet(row);
    } else if (shared::truthy(to_send)) {
      std::string line;
      core::append_command_line(line, shared::to_int(id).cast<long long>(),
                                shared::to_std_string(to_send), blank_line);
      reply_chars += static_cast<long long>(shared::text::utf8_length(line));
      reply.append(line);
      ++lines;
    }
    if (!shared::truthy(row[py::str("transfer")])) untransferred.append(id);
    if (breakpoints.contains(content)) break;
    if (reply_chars > max_size) break;
  }
  if (py::len(untransferred) > 0) own::updateTransTime(untransferred);
  return lines;
}

py::object getreq(py::object request) {
  if (py::object refused = failures::refuse_unreadable(request, "getrequest", "ERROR")) return refused;
  // The per-command console lines of the hand-out are capped for the whole request.
  shared::ConsoleBudget console;
  const shared::Namespace& names = ns();
  py::object response = host::head_response();
  py::object body;
  // The gate first: a refused terminal gets the refusal the gate wrote, and the view's work
  // runs for the device it lets through; an Exception of either is handled below.
  channel::GatedRun run;
  run.failure = shared::catch_exception([&] {
    py::object device = channel::admitted(request, response, run);
    if (!device) return;
    take_device_info(request, device);
    device.attr("state") = host::comm_const.attr("TERMINAL_NORMAL");
    py::object rows = host::deviceCmd(
        device, py::arg("size") = host::comm_const.attr("MAX_CMD_BATCH_SIZE"));
    std::string reply;
    long lines = 0;
    if (py::len(rows) > 0) lines = hand_out(rows, device, reply);
    if (lines == 0) {
      reply = "OK";
      py::object product_type = device.attr("product_type");
      if (is_blank_line_panel(product_type)) sync_clock_if_due(device);
    }
    body = shared::encode(py::str(reply), "gb18030");
    own::checkAndSave(device);
  });
  if (run.refused) return response;
  if (run.failure) {
    // The cache's outage says itself, and the server's own failure (a full disk) is one line.
    const bool down = outage::cache_down(run.failure);
    const bool server = !down && failures::server_failure(run.failure);
    if (!down && !server) shared::print_traceback(run.failure);
    if (shared::debug_level(names) == 1 || server) shared::print_tuple("getreq=", run.failure);
    body = py::str("ERROR");
  }
  if (shared::debug_level(names) > 1) shared::print(channel::masked(body));
  write_reply(response, body);
  return response;
}

}  // namespace

const Own own::updateTransTime{"updateTransTime", "acmds", shared::body<&update_trans_time>};
const Own own::updatecmdRet{"updatecmdRet", "acmds", shared::body<&update_cmd_ret>};
const Own own::getreq{"getreq", "request", shared::body<&tallydesk::getreq>, nullptr,
                      shared::csrf_exempt()};

}  // namespace tallydesk
