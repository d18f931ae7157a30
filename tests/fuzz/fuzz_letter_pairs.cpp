// Letter-pair and offset-pair texts; what is encoded decodes to the same bytes.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "letter_pairs.hpp"

using namespace sealkit::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // Keys below 0 and beyond 255 are taken too; only 0..255 promise the round trip.
  std::int64_t key = static_cast<std::int64_t>(in.byte()) * 3 - 300;
  decode_letter_pairs(in.rest, key);
  encode_letter_pairs(in.rest, key);
  decode_offset_pairs(in.rest);
  key = in.byte();
  PairResult encoded = encode_letter_pairs(in.rest, key);
  if (encoded.ok()) {
    PairResult decoded = decode_letter_pairs(encoded.bytes, key);
    if (!decoded.ok() || decoded.bytes != in.rest) std::abort();
  }
  return 0;
}
