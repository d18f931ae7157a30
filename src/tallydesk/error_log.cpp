// Error-log records: `line2error_log` stores one ERRORLOG/errorlog line as an error-log
// row, with its base64 JSON detail re-encoded; the ERRORLOG branch of the upload view hands
// it every piece of the body.
#include <string>

#include "core/upload_lines.hpp"
#include "error_log.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "server_failures.hpp"
#include "tallydesk.hpp"
#include "upload_line_text.hpp"

namespace tallydesk::upload {

namespace {

// Longest error-log line taken, in characters. The detail is JSON a terminal builds; a
// line beyond this is no error report but a flood, and is dropped with a console line.
constexpr std::size_t kMaxErrorLogLine = 16384;


struct Keys {
  const char *code, *msg, *origin, *cmd, *additional;
};
constexpr Keys kUpper{"ErrCode", "ErrMsg", "DataOrigin", "CmdId", "Additional"};
constexpr Keys kLower{"errcode", "errmsg", "dataorigin", "cmdid", "additional"};

py::object cut50(std::string_view value) {
  return shared::to_py_str(value)[py::slice(0, 50, 1)];
}

// The console line of a line not stored, with an excerpt of it; within a request only the
// first lines of this kind are printed (a body of a million bad lines is one summary).
void dropped(const char* why, std::string_view text, py::handle failure = py::none()) {
  constexpr const char* kTag = "[*]Error log line not stored:";
  if (shared::console_turn(kTag)) shared::print_tuple(kTag, why, console_excerpt(text), failure);
}

}  // namespace

void line_to_error_log(py::object device, py::object line) {
  // Every failure ends the handling of the line; the caller sees only one of the server's
  // (a row the database did not take for its state), so that the upload is sent again.
  failures::reraise_server_failure(shared::catch_exception([&] {
    std::string text = shared::to_std_string(line);
    if (text.empty()) return;
    if (shared::to_int(shared::builtin("len")(line)) > py::int_(kMaxErrorLogLine)) {
      dropped("line too long", text);
      return;
    }
    core::WordRecord rec = core::parse_word_record(text, true);
    if (!rec.has_space) {
      dropped("no table word", text);
      return;
    }
    const Keys* keys = rec.word == "ERRORLOG" ? &kUpper : rec.word == "errorlog" ? &kLower : nullptr;
    if (!keys) {
      dropped("not an error-log line", text);
      return;
    }
    auto code = core::last_value(rec, keys->code);
    auto msg = core::last_value(rec, keys->msg);
    auto origin = core::last_value(rec, keys->origin);
    auto cmd = core::last_value(rec, keys->cmd);
    if (!code || !msg || !origin || !cmd) {
      dropped("a required field is missing", text);
      return;
    }
    py::object additional = py::str("");
    if (auto value = core::last_value(rec, keys->additional)) {
      // Standard base64, characters outside the alphabet skipped; what does not decode
      // counts as no detail.
      py::object decoded = py::bytes("");
      shared::catch_exception(
          [&] { decoded = shared::import("base64").attr("b64decode")(shared::to_py_str(*value)); });
      if (shared::truthy(decoded)) {
        py::object json = shared::import("json");
        py::object parsed;
        // The interpreter's parser, bounded by its recursion limit (a RecursionError is a
        // failure like any other).
        py::object failure = shared::catch_exception([&] { parsed = json.attr("loads")(decoded); });
        if (failure) {
          dropped("detail is not JSON", text, failure);
          return;
        }
        additional = json.attr("dumps")(parsed);
      }
    }
    py::object now = local_now();
    py::object model;
    py::object lookup = shared::catch_exception(
        [&] { model = host::imported::ErrorCommandLog.get(); });
    if (lookup) {
      dropped("no error-log model", text, lookup);
      return;
    }
    py::object row = model(py::arg("terminal") = device, py::arg("error_code") = shared::to_py_str(*code),
                           py::arg("error_msg") = cut50(*msg), py::arg("data_origin") = shared::to_py_str(*origin),
                           py::arg("cmd") = cut50(*cmd), py::arg("additional") = additional,
                           py::arg("upload_time") = now);
    py::object failure = shared::catch_exception([&] { row.attr("save")(py::arg("force_insert") = true); });
    if (failure) {
      failures::reraise_server_failure(failure);
      dropped("insert failed", text, failure);
    }
  }));
}


void error_log_branch(py::handle device, py::handle body) {
  failures::reraise_server_failure(shared::catch_exception([&] {
    py::list pieces = body.attr("split")("\n");
    for (py::handle piece : pieces) own::line2error_log(device, piece);
  }));
}

}  // namespace tallydesk::upload

namespace tallydesk {

const Own own::line2error_log{"line2error_log", "device, line",
                              shared::body<&upload::line_to_error_log>};

}  // namespace tallydesk
