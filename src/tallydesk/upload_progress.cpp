// Multi-packet upload progress: a terminal answering a command in several packets sends
// the command id and packet numbers; each packet's progress goes into the shared cache
// under the command id and under the serial number, for 60 seconds.
#include <string>

#include "shared/text.hpp"
#include "tallydesk.hpp"
#include "upload_line_text.hpp"
#include "upload_progress.hpp"

namespace tallydesk::upload {
namespace {

// A command id is the decimal id of a queued command; anything else names no command of
// ours and must not become part of a cache key another device's progress lives under.
constexpr std::size_t kMaxCmdIdDigits = 20;

}  // namespace

void pack_cmd_handler(py::handle request, py::handle device) {
  shared::Namespace& names = ns();
  py::object failure = shared::catch_exception([&] {
    py::object query = request.attr("GET");
    py::object cmd_id = query.attr("get")("CmdId");
    if (!shared::truthy(cmd_id)) return;
    std::string id = shared::to_std_string(cmd_id);
    if (!shared::text::is_digits(id) || id.size() > kMaxCmdIdDigits) {
      shared::print_tuple("[*]pack_cmd_handler: CmdId is not a command id, progress not kept:",
                          console_excerpt(id));
      return;
    }
    py::object count = shared::to_int(query.attr("get")("Count", 0));
    py::object pack_cnt = shared::to_int(query.attr("get")("PackCnt", 0));
    py::object pack_idx = shared::to_int(query.attr("get")("PackIdx", 0));
    if (pack_cnt <= py::int_(2)) return;
    py::dict record;
    record["count"] = count;
    record["packcnt"] = pack_cnt;
    record["packidx"] = pack_idx;
    record["SN"] = device.attr("sn");
    record["table"] = "ATTLOG";
    py::object unit = shared::setting(names, "UNIT");
    shared::cache_set(names, shared::percent("%s-%s-%s", py::make_tuple(unit, "cmds", cmd_id)), record, 60);
    shared::cache_set(names, shared::percent("%s-%s-%s", py::make_tuple(unit, "cmds-sn", device.attr("sn"))),
                      record, 60);
  });
  if (failure) shared::print_traceback(failure);
}

}  // namespace tallydesk::upload

namespace tallydesk {

const Own own::pack_cmd_handler{"pack_cmd_handler", "request, device",
                                shared::body<&tallydesk::upload::pack_cmd_handler>};

}  // namespace tallydesk
