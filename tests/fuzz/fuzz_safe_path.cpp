// The name rule for names, relative paths and device paths from outside.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "shared/safe_path.hpp"

using shared::path::NameKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view name = in.rest;
  for (NameKind kind : {NameKind::Part, NameKind::Component, NameKind::FileName, NameKind::Extension}) {
    if (shared::path::is_safe_name(name, kind) &&
        (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)) {
      std::abort();  // a safe name never carries a separator or a NUL
    }
  }
  if (shared::path::is_relative_path(name)) {
    // Never absolute, never a NUL, never a ".." part.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos ||
        name == ".." || name.substr(0, 3) == "../" || name.find("/../") != std::string_view::npos ||
        (name.size() >= 3 && name.substr(name.size() - 3) == "/..")) {
      std::abort();
    }
  }
  if (auto base = shared::path::base_name(name)) {
    if (*base == ".." || *base == "." || base->empty()) std::abort();
  }
  return 0;
}
