// The count of one request's console lines by kind: the first lines of each kind are let
// through, the rest are only counted and summed up in one line when the request ends. A
// request that handles a body line by line would otherwise write a console line for every
// line of the body, and a terminal decides how long the body is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace shared {

class ConsoleTally {
 public:
  // Lines of one kind printed in one request before the rest are held back. Enough to show
  // what went wrong and how it varies; what follows is one summary line.
  static constexpr std::size_t kLinesPerKind = 8;

  explicit ConsoleTally(std::size_t per_kind = kLinesPerKind) : per_kind_(per_kind) {}

  // Counts a line of `kind` (the tag or the text form that starts the line); true when it
  // is to be printed.
  bool admit(std::string_view kind);

  // One line for each kind with lines held back, in the order the kinds first came:
  // "[*]... and N more lines like "<kind>"".
  std::vector<std::string> summaries() const;

 private:
  struct Kind {
    std::string name;
    std::size_t seen = 0;
  };
  std::size_t per_kind_;
  std::vector<Kind> kinds_;  // a request meets a handful of kinds, all named in the code
};

}  // namespace shared
