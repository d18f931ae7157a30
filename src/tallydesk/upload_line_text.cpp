// Text helpers of the upload parsers that need the interpreter: int() of number pieces
// beyond ASCII, and console excerpts of lines from terminals.
#include <string>

#include "upload_line_text.hpp"

namespace tallydesk {
namespace upload {

std::optional<long long> interpreter_int(std::string_view piece) {
  std::optional<long long> out;
  shared::catch_exception([&] { out = shared::to_int(py::str(piece.data(), piece.size())).cast<long long>(); });
  return out;
}

py::str console_excerpt(std::string_view line) {
  constexpr std::size_t kMax = 200;
  if (line.size() <= kMax) return py::str(std::string(line));
  // Cut at a code-point boundary.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return py::str(std::string(line.substr(0, cut)) + "...");
}

}  // namespace upload
}  // namespace tallydesk
