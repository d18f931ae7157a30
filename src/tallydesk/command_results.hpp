// Command results (command_results.cpp): the record parser and the result stores.
#pragma once

#include "tallydesk.hpp"

namespace tallydesk::own {

// parseAPost(data, split): the key=value fields of one result record, split at `split`.
extern const Own parseAPost;
// parsePosts(data): the result records of a body.
extern const Own parsePosts;
// updateCmd(cmd_id, ret): stores the return code and time of one command row; the id when
// written.
extern const Own updateCmd;
// updateCmds(rets): the return codes of many command rows.
extern const Own updateCmds;
// devpost(request): the result view: stores the return codes the terminal posts; "OK".
extern const Own devpost;

}  // namespace tallydesk::own
