// Letter-pair text codecs: every byte written as two characters.
//
// Letter pairs: a byte v (after XOR with a one-byte key) becomes the character 65 + v % 16
// followed by 65 + v / 16, so with a key of 0..255 the text is made of the capital letters
// "A" (half-byte 0) to "P" (half-byte 15), low half-byte first: 0x4A is "KE".
//
// Offset pairs: a byte is the pair (kOffsetPairHigh + high half-byte, kOffsetPairLow + low
// half-byte), high half-byte first, so 0x4A is "Ek". Reading clamps each half at 0 and
// drops the bytes 0 and 10 (NUL and line feed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sealkit::core {

// The key both letter-pair directions use when the caller gives none.
inline constexpr std::uint8_t kDefaultPairKey = 0x5A;
// Character codes that carry half-byte 0 in an offset pair: "A" for the first (high)
// half-byte, "a" for the second (low) half-byte.
inline constexpr std::uint8_t kOffsetPairHigh = 0x41;
inline constexpr std::uint8_t kOffsetPairLow = 0x61;

struct PairResult {
  enum class Status {
    ok,
    odd_length,  // a pair text of odd length
    byte_range,  // a value outside 0..255 came out (the whole call fails)
  };
  Status status = Status::ok;
  std::string bytes;  // the output when ok

  bool ok() const { return status == Status::ok; }
};

// Letter pairs of `bytes` under `key`. Any integer key is accepted and the arithmetic is
// floor division and remainder, so a key outside 0..255 may yield characters beyond "P"
// or, when one would fall outside 0..255, byte_range.
PairResult encode_letter_pairs(std::string_view bytes, std::int64_t key);

// The bytes of a letter-pair text under `key`: odd_length for an odd text, byte_range when
// a pair does not give a value in 0..255 (a character below "A", a second one beyond "P").
PairResult decode_letter_pairs(std::string_view text, std::int64_t key);

// The bytes of an offset-pair text, without the values 0 and 10: odd_length for an odd
// text, byte_range when a high half-byte exceeds 15.
PairResult decode_offset_pairs(std::string_view text);

}  // namespace sealkit::core
