// The result view: terminals post the results of the commands they ran; the results land
// on the device's own command rows, and device information, firmware, file and log-count
// results get their follow-up. Also the two result parsers and the two row writers.
#include <string>
#include <vector>

#include "cache_outage.hpp"
#include "command_channel.hpp"
#include "command_records.hpp"
#include "command_results.hpp"
#include "device_files.hpp"
#include "device_info.hpp"
#include "device_save.hpp"
#include "firmware_followup.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "server_failures.hpp"
#include "shared/text.hpp"
#include "tallydesk.hpp"

namespace tallydesk {
namespace {


// A key or value of a body that did not decode: its bytes as they came, one character each.
py::str latin1_text(const std::string& s) { return shared::decode(py::bytes(s), "latin-1"); }

// Builds the record maps. A text body's keys and values come back as text; those of a body
// that did not decode, parsed from its bytes, byte for byte as Latin-1 text.
py::dict record_to_py(const core::ResultRecord& record, bool from_bytes) {
  py::dict out;
  for (const auto& [key, value] : record.fields()) {
    if (from_bytes) {
      out[latin1_text(key)] = latin1_text(value);
    } else {
      out[shared::to_py_str(key)] = shared::to_py_str(value);
    }
  }
  return out;
}

[[noreturn]] void raise_parse_error(core::ParseError error) {
  if (error == core::ParseError::kEmptySeparator) shared::raise(PyExc_ValueError, "empty separator");
  shared::raise(PyExc_ValueError, "a Content field without a value");
}

py::object parse_a_post(py::object data, py::object split) {
  const bool from_bytes = py::isinstance<py::bytes>(data);
  core::RecordResult result =
      core::parse_a_post(shared::to_std_string(data), shared::to_std_string(split));
  if (result.error != core::ParseError::kNone) raise_parse_error(result.error);
  return record_to_py(result.record, from_bytes);
}

}  // namespace

py::object parse_posts(py::object data) {
  const bool from_bytes = py::isinstance<py::bytes>(data);
  core::PostsResult result = core::parse_posts(shared::to_std_string(data));
  if (result.error != core::ParseError::kNone) raise_parse_error(result.error);
  py::list out;
  for (const core::ResultRecord& record : result.records) out.append(record_to_py(record, from_bytes));
  return out;
}


// One row's result through the host's raw SQL executor, values bound as parameters.
py::object update_cmd(py::object cmd_id, py::object ret) {
  py::object table = host::TerminalCommand.attr("_meta").attr("db_table");
  py::object sql = shared::percent("update %s set return_time=%%s,return_value=%%s where id=%%s",
                                   py::make_tuple(table));
  py::list params;
  params.append(local_now().attr("strftime")("%Y-%m-%d %H:%M:%S"));
  params.append(shared::to_int(ret));
  params.append(shared::to_int(cmd_id));
  if (shared::truthy(host::customSql(sql, params))) return cmd_id;
  return py::none();
}


py::object update_cmds(py::object rets) {
  py::list successes;
  for (py::handle item : rets.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object code = shared::to_int(pair[1]);
    if (shared::equals(code, py::int_(0))) {
      successes.append(pair[0]);
    } else {
      own::updateCmd(pair[0], code);
    }
  }
  if (py::len(successes) > 0) {
    py::object failure = shared::catch_exception([&] {
      host::TerminalCommand.get()
          .attr("objects")
          .attr("filter")(py::arg("id__in") = successes)
          .attr("update")(py::arg("return_time") = local_now(),
                          py::arg("return_value") = 0);
    });
    if (failure) {
      failures::reraise_server_failure(failure);
      shared::print_tuple("updateCmds==", failure);
    }
  }
  return py::none();
}

namespace {

// The records of a body. A body read line by line in which one line cannot be parsed
// keeps its other lines: each line is then read on its own and the bad one is reported.
py::list read_records(const py::object& text) {
  py::object failure;
  py::list records;
  failure = shared::catch_exception([&] { records = own::parsePosts(text); });
  if (!failure) return records;
  const bool from_bytes = py::isinstance<py::bytes>(text);
  const std::string body = shared::to_std_string(text);
  std::vector<std::string_view> lines = shared::text::split(body, '\n');
  if (shared::text::split(lines.front(), '&').size() == 1) shared::reraise(failure);
  shared::print_tuple("devpost==", failure);
  py::list salvaged;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    core::RecordResult one = core::parse_a_post(line, "&");
    if (one.error != core::ParseError::kNone) continue;
    salvaged.append(record_to_py(one.record, from_bytes));
  }
  return salvaged;
}

// The ids of the device's own command rows among those the records name. An id that the
// row key cannot hold names no row; it is left out so that the look-up does not fail the
// other records.
py::object owned_command_ids(const py::list& records, const py::object& device) {
  py::object key_field = host::TerminalCommand.attr("_meta").attr("pk");
  py::list ids;
  for (py::handle record : records) {
    py::object id = record.attr("get")("ID");
    if (id.is_none()) continue;
    py::object value;
    py::object unusable = shared::catch_exception([&] {
      value = shared::to_int(id);
      host::imported::fitted(key_field, value);
    });
    if (!unusable) ids.append(value);
  }
  py::object rows = host::TerminalCommand.get()
                        .attr("objects")
                        .attr("filter")(py::arg("terminal") = device, py::arg("id__in") = ids)
                        .attr("values_list")("id", py::arg("flat") = true);
  return shared::builtin("set")(rows);
}

// Compares the terminal's attendance count of a period with the stored punches.
void verify_sum(const py::object& device, const py::object& record) {
  const shared::Namespace& names = ns();
  if (shared::truthy(shared::setting(names, "ACTIVE_CELERY"))) {
    host::imported::transaction_correction_recheck.attr("delay")(device, record);
    return;
  }
  py::object start = record[py::str("StartTime")];
  py::object end = record[py::str("EndTime")];
  py::object server_count = host::Transaction.get()
                                .attr("objects")
                                .attr("filter")(py::arg("terminal_sn") = device.attr("sn"),
                                                py::arg("punch_time__gte") = start,
                                                py::arg("punch_time__lte") = end)
                                .attr("count")();
  py::object terminal_count = py::int_(0);
  if (record.contains("AttlogSum")) {
    terminal_count = shared::to_int(record[py::str("AttlogSum")]);
  } else if (record.contains("AttlogCount")) {
    terminal_count = shared::to_int(record[py::str("AttlogCount")]);
  }
  const bool missing = server_count < terminal_count;
  host::TransactionProofCmd(py::arg("terminal") = device,
                              py::arg("action_time") = local_now(),
                              py::arg("start_time") = start, py::arg("end_time") = end,
                              py::arg("terminal_count") = record[py::str("AttlogCount")],
                              py::arg("server_count") = server_count,
                              py::arg("flag") = missing ? -1 : 0)
      .attr("save")();
}

// One result record: its follow-up and its entry in the result map.
void take_record(const py::object& record, const py::object& owned, const py::object& device,
                 const py::object& request, py::dict& rets) {
  const shared::Namespace& names = ns();
  py::object id = py::int_(-1);
  if (record.contains("ID")) id = shared::to_int(record[py::str("ID")]);
  if (shared::equals(id, py::int_(-1))) {
    if (shared::truthy(shared::setting_or(names, "DEBUG", py::int_(0)))) {
      shared::print_tuple_capped("devpost=", channel::masked(record));
    }
    return;
  }
  py::object ret = record[py::str("Return")];
  py::object cmd = record[py::str("CMD")];
  // A code that is no integer would fail the whole post when it is stored.
  py::object code = shared::to_int(ret);
  // Results land on the requesting device's own rows only; the follow-up that concerns the
  // device itself (its information) still runs.
  const bool own_row = owned.contains(id);
  auto is = [&](const char* word) { return shared::equals(cmd, py::str(word)); };
  if (is("INFO")) {
    own::saveDevInfo(device, record[py::str("Content")], "DEVCMD");
  } else if (is("PutFile") && code > py::int_(102400)) {
    if (own_row) {
      py::object done = own::updateCmd(id, 0);
      if (!done.is_none()) own::checkUpgradeFW(done, request, ret);
      return;
    }
  } else if ((is("GetFile") || is("Shell")) && code > py::int_(0)) {
    own::checkUpLoadFile(request, record);
  } else if (is("VERIFY SUM") && own_row) {
    // The count check answers a command of this device; a proof row for another
    // device's command id would be a proof of nothing.
    verify_sum(device, record);
  }
  if (!own_row) {
    shared::print_tuple_capped("devpost=", shared::percent("command %s is not a command of this device", id));
    return;
  }
  // Likewise a code that the row's result column cannot hold (the host's rule for every
  // writer, the same on every database).
  host::imported::fitted(host::TerminalCommand.attr("_meta").attr("get_field")("return_value"), code);
  rets[id] = ret;
}

py::object devpost(py::object request) {
  if (py::object refused = failures::refuse_unreadable(request, "devicecmd", "ERROR")) return refused;
  // The per-record console lines of the post are capped for the whole request.
  shared::ConsoleBudget console;
  const shared::Namespace& names = ns();
  py::object response =
      host::HttpResponse(py::arg("content_type") = "text/plain", py::arg("status") = 200);
  shared::set_header(response, "Pragma", py::str("no-cache"));
  shared::set_header(response, "Cache-Control", py::str("no-store"));
  // The gate first: a refused terminal gets the refusal the gate wrote, and the view's work
  // runs for the device it lets through; an Exception of either is handled below.
  channel::GatedRun run;
  run.failure = shared::catch_exception([&] {
    py::object device = channel::admitted(request, response, run);
    if (!device) return;
    py::object raw = request.attr("body");
    if (shared::debug_level(names) > 1) {
      shared::print_tuple("quillo\\devicecmd=", channel::masked(raw));
    }
    py::object language = shared::getattr_or(device, "language", py::none());
    const char* codec = shared::equals(language, py::str("83")) ? "gb18030" : "utf-8";
    py::object text = raw;
    shared::catch_exception([&] { text = shared::decode(raw, codec); });
    py::list records = read_records(text);
    py::object owned = owned_command_ids(records, device);
    py::dict rets;
    for (py::handle item : records) {
      py::object record = py::reinterpret_borrow<py::object>(item);
      if (!shared::truthy(record)) continue;
      // A bad record is reported and skipped; the others are still stored. A record not
      // stored for the state of the server fails the post, which is sent again.
      py::object bad = shared::catch_exception(
          [&] { take_record(record, owned, device, request, rets); });
      failures::reraise_server_failure(bad);
      if (bad) shared::print_tuple_capped("devpost==", bad);
    }
    if (py::len(rets) > 0) own::updateCmds(rets);
    own::checkAndSave(device);
  });
  if (run.refused) return response;
  // While the cache does not answer, or where the results were not stored for the state of
  // the server (a full disk), they are sent again later.
  if (run.failure && failures::server_failure(run.failure)) {
    if (!outage::cache_down(run.failure)) shared::print_tuple("devpost==", run.failure);
    write_reply(response, py::str("ERROR"));
    return response;
  }
  if (run.failure && shared::truthy(shared::setting_or(names, "DEBUG", py::int_(0)))) {
    shared::print_traceback(run.failure);
    shared::print_tuple("devpost==", run.failure);
  }
  py::str reply("OK");
  write_reply(response, reply);
  return response;
}

}  // namespace

const Own own::parseAPost{"parseAPost", "data, split", shared::body<&parse_a_post>};
const Own own::parsePosts{"parsePosts", "data", shared::body<&parse_posts>};
const Own own::updateCmd{"updateCmd", "cmd_id, ret", shared::body<&update_cmd>};
const Own own::updateCmds{"updateCmds", "rets", shared::body<&update_cmds>};
const Own own::devpost{"devpost", "request", shared::body<&tallydesk::devpost>, nullptr,
                       shared::csrf_exempt()};

}  // namespace tallydesk
