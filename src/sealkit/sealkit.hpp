// What every file of the cipher and digest module shares: its namespace and names.
#pragma once

#include <cstddef>

#include "shared/module_globals.hpp"

namespace sealkit {

QUILLO_MODULE_NAMES

// Inputs at least this large are ciphered or digested with the GIL released.
inline constexpr std::size_t kReleaseGilAt = 64 * 1024;

}  // namespace sealkit
