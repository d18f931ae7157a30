// Not a fuzz target: a check of the fuzz build itself. Its one input "U" makes a signed
// overflow, which must end the run with an error just as a finding of a real target
// would; scripts/fuzz-smoke fails when the run goes on instead.
#include <climits>
#include <cstddef>
#include <cstdint>

namespace {
volatile int sink;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 1 && data[0] == 'U') {
    volatile int step = data[0];
    int value = INT_MAX;
    value += step;  // undefined: the sanitizer must stop here
    sink = value;
  }
  return 0;
}
