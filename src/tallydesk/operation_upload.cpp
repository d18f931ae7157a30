// Operation data: the OPERLOG branch of the upload view (every line to the personnel parser
// `lineToUser`, one upload-log row per group of like results, the operation-log stamp) and
// the work-code upload.
#include <string>

#include "core/upload_lines.hpp"
#include "host_names.hpp"
#include "operation_upload.hpp"
#include "reply_and_clock.hpp"
#include "server_failures.hpp"
#include "tallydesk.hpp"
#include "told_stamps.hpp"
#include "transactions.hpp"
#include "upload_line_text.hpp"
#include "upload_log.hpp"
#include "user_upload.hpp"

namespace tallydesk::upload {

namespace {


// `op` and `obj` of a result text: before the first "_", and between the first and the
// second "_".
std::pair<py::object, py::object> split_result(py::handle result) {
  py::list parts = result.attr("split")("_");
  py::object op = parts[0];
  py::object obj = parts.size() > 1 ? py::object(parts[1]) : py::object(py::str(""));
  return {op, obj};
}

}  // namespace

py::str operation_branch(py::handle request, py::handle device, py::handle body,
                         py::handle new_record) {
  py::str reply("");
  py::object failure = shared::catch_exception([&] {
    // The intake's settings and gates are read once for the whole upload.
    personnel::IntakeMemo memo(device, true);
    const shared::OwnCall line_to_user = own::lineToUser.now();
    // With the module's own intake in place, a line without fields (a body of blank CR LF
    // lines is nothing else) is settled here as the intake settles it, without the call.
    const bool own_intake = line_to_user.is_own();
    long c = 0;
    long ec = 0;
    py::object result = py::str("");
    py::slice first10(0, 10, 1);
    std::string text = shared::to_std_string(body);
    std::string_view rest(text);
    long line_number = 0;
    while (true) {
      ++line_number;
      std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      if (!line.empty()) {
        bool without_fields = false;
        py::object line_failure = shared::catch_exception([&] {
          py::object r;
          if (own_intake && personnel::line_without_fields(line)) {
            if (memo.admits()) {
              memo.card_upload();
              without_fields = true;
              return;
            }
            r = py::none();
          } else {
            py::object text = shared::to_py_str(line);
            r = line_to_user(device, text, new_record);
          }
          if (!result.is_none() && shared::truthy(result)) {
            if (r.is_none()) shared::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
            if (!shared::equals(result[first10], r[first10])) {
              shared::catch_exception([&] {
                auto [op, obj] = split_result(result);
                own::saveDevLog(device.attr("id"), c, ec, obj, op);
                c = 0;
              });
            }
          }
          result = r;
          c += 1;
        });
        // A line not stored for the state of the server fails the upload, sent again.
        failures::reraise_server_failure(line_failure);
        if (line_failure || without_fields) {
          ec += 1;
          // The line itself may carry passwords and templates: name its place, not its text.
          constexpr const char* kTag = "[*]Operation data line not stored:";
          if (shared::console_turn(kTag)) {
            shared::print_tuple(kTag, line_number, line_failure ? line_failure : personnel::no_fields_error());
          }
        }
      }
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
    if (!result.is_none()) {
      auto [op, obj] = split_result(result);
      own::saveDevLog(device.attr("id"), c, ec, obj, op);
    }

    reply = shared::percent("OK:%d\n", py::int_(c));
    // The operation stamp moves only where the terminal's stamps may.
    if (!told::may_move(device)) return;
    py::object query = request.attr("GET");
    if (query.attr("__contains__")("OpStamp").cast<bool>()) {
      py::object value = query.attr("get")("OpStamp");
      device.attr("op_log_stamp") = value;
      if (value.contains(py::str("-"))) {
        device.attr("op_log_stamp") = host::OldEncodeTime(local_now());
      }
    } else if (query.attr("__contains__")("Stamp").cast<bool>()) {
      device.attr("op_log_stamp") = query.attr("get")("Stamp");
    }
    if (shared::equals(device.attr("op_log_stamp"), py::str("9999"))) {
      device.attr("op_log_stamp") = host::OldEncodeTime(local_now());
    }
  });
  if (failure) {
    shared::print_tuple("[*]Operation data not stored:", device.attr("sn"), failure);
    return py::str("ERROR: \n");
  }
  return reply;
}

void work_code_branch(py::handle body) {
  std::string text = shared::to_std_string(body);
  std::string_view rest(text);
  std::string_view current;
  py::object failure = shared::catch_exception([&] {
    py::object manager = host::TerminalWorkCode.attr("objects");
    while (true) {
      std::size_t lf = rest.find('\n');
      current = rest.substr(0, lf);
      core::WordRecord rec = core::parse_word_record(current, false);
      if (!rec.has_space) shared::raise(PyExc_ValueError, "work-code line without a table word");
      auto code = core::last_value(rec, "Code");
      if (!code) shared::raise(PyExc_KeyError, "Code");
      auto name = core::last_value(rec, "Name");
      if (!name) shared::raise(PyExc_KeyError, "Name");
      in_transaction([&] {
        manager.attr("update_or_create")(py::arg("code") = shared::to_py_str(*code),
                                         py::arg("alias") = shared::to_py_str(*name),
                                         py::arg("last_activity") = local_now());
      });
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  });
  // The upload stops at its first bad line; the end of a body ending in LF is an empty
  // line and not worth a word. One not stored for the state of the server is sent again.
  failures::reraise_server_failure(failure);
  if (failure && !current.empty()) {
    shared::print_tuple("[*]Work codes not stored from line:", console_excerpt(current), failure);
  }
}

}  // namespace tallydesk::upload
