/*
 * Turns bytes into two-character pair texts and back. Letter-pair encoding and decoding mirror
 * each other under one key, and both use floor arithmetic so that negative values behave as
 * Python's would. Offset pairs can only be decoded. Each call either fills the whole output or
 * returns a failing status with no bytes.
 */
#include "letter_pairs.hpp"

namespace sealkit::core {

namespace {

bool is_byte(std::int64_t v) { return v >= 0 && v <= 255; }

// Floor quotient and remainder by 16 (as Python's // and %), for any sign.
std::int64_t floor_div16(std::int64_t v) { return v >= 0 ? v / 16 : -((-(v + 1)) / 16) - 1; }
// -1 gives quotient -1 and remainder 15; -17 gives quotient -2 and remainder 15.
std::int64_t floor_mod16(std::int64_t v) { return v - floor_div16(v) * 16; }

}  // namespace

PairResult encode_letter_pairs(std::string_view bytes, std::int64_t key) {
  PairResult result;
  result.bytes.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // With key 1, byte 0x30 gives v = 0x31, written as "BD".
    std::int64_t v = static_cast<std::int64_t>(static_cast<unsigned char>(bytes[i])) ^ key;
    std::int64_t low = 65 + floor_mod16(v);  // always 65..80
    std::int64_t high = 65 + floor_div16(v);
    // With key -1, a zero byte gives v = -1, so low is 80 and high is 64, one below "A". Only high
    // can leave 0..255, since low stays in 65..80.
    if (!is_byte(high)) return PairResult{PairResult::Status::byte_range, {}};
    result.bytes[2 * i] = static_cast<char>(low);
    result.bytes[2 * i + 1] = static_cast<char>(high);
  }
  return result;
}

PairResult decode_letter_pairs(std::string_view text, std::int64_t key) {
  if (text.size() % 2 != 0) return PairResult{PairResult::Status::odd_length, {}};
  PairResult result;
  result.bytes.resize(text.size() / 2);
  for (std::size_t i = 0; i < result.bytes.size(); ++i) {
    std::int64_t lo = static_cast<unsigned char>(text[2 * i]) - 65;
    std::int64_t hi = static_cast<unsigned char>(text[2 * i + 1]) - 65;
    // Only the combined value is range-checked, not each half. A first character past "P" adds 16
    // or more and can still give a byte.
    std::int64_t v = (hi * 16 + lo) ^ key;
    if (!is_byte(v)) return PairResult{PairResult::Status::byte_range, {}};
    result.bytes[i] = static_cast<char>(v);
  }
  return result;
}

PairResult decode_offset_pairs(std::string_view text) {
  if (text.size() % 2 != 0) return PairResult{PairResult::Status::odd_length, {}};
  PairResult result;
  result.bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = static_cast<unsigned char>(text[i]) - kOffsetPairHigh;
    int low = static_cast<unsigned char>(text[i + 1]) - kOffsetPairLow;
    // A character below its base counts as half-byte 0 rather than failing. The low half has no
    // upper bound, so it carries into the value.
    if (high < 0) high = 0;
    if (low < 0) low = 0;
    int v = high * 16 + low;
    // Dropped pairs leave no byte, so the output can be shorter than half the text: "AaEk" gives
    // one byte.
    if (v == 0 || v == 10) continue;
    if (v > 255) return PairResult{PairResult::Status::byte_range, {}};
    result.bytes.push_back(static_cast<char>(v));
  }
  return result;
}

}  // namespace sealkit::core
