// Text helpers of the upload parsers that need the interpreter (upload_line_text.cpp).
#pragma once

#include <optional>
#include <string_view>
#include "tallydesk.hpp"

namespace tallydesk::upload {

// int() of a number piece beyond ASCII (full-width digits, wide blanks), as the interpreter
// reads it; nothing when it does not read as a whole number.
std::optional<long long> interpreter_int(std::string_view piece);

// A text cut for a console line, so a huge line from a terminal does not flood it.
py::str console_excerpt(std::string_view line);

}  // namespace tallydesk::upload
