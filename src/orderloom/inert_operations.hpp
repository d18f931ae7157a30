// Operations that the host may call but that do nothing here (inert_operations.cpp).
#pragma once

#include "orderloom.hpp"

namespace orderloom {

// The body of each: takes its arguments and returns None.
template <typename... Args>
py::object nothing(Args...) {
  return py::none();
}

}  // namespace orderloom
