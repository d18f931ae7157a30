// Command results (command_results.cpp): the record parser and the result stores.
#pragma once

#include "tallydesk.hpp"

namespace tallydesk {

// `parsePosts`: the result records of a body.
py::object parse_posts(py::object data);
// `updateCmd`: stores the return code and time of one command row; the id when written.
py::object update_cmd(py::object cmd_id, py::object ret);
// `updateCmds`: the return codes of many command rows.
py::object update_cmds(py::object rets);

}  // namespace tallydesk
