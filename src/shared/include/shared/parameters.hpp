// The parameter list of a Python function definition ("a, b=None, /, *, c=0, **kw"), read
// into its parameters. Pure C++: the binding layer evaluates the default texts and binds
// calls to the list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shared {

struct Parameter {
  enum class Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };
  std::string name;
  Kind kind = Kind::positional_or_keyword;
  std::optional<std::string> default_text;  // the expression after '=', trimmed
};

// Reads a parameter list. Commas inside brackets and quotes do not split. Returns nothing
// when the text is not a valid list (an empty or repeated name, a marker out of place, a
// parameter without default after one with a default).
std::optional<std::vector<Parameter>> parse_parameters(std::string_view text);

}  // namespace shared
