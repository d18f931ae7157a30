// RC4 stream cipher (no keystream bytes dropped), as the terminals use it for encrypted
// uploads. RC4 is its own inverse: the same call enciphers and deciphers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sealkit::core {

class Rc4 {
 public:
  // Key scheduling over the key bytes; byte i of the schedule is key[i % key.size()], so
  // a key longer than 256 bytes has only its first 256 used. The key must not be empty.
  explicit Rc4(std::string_view key);

  // The next keystream byte.
  std::uint8_t next() {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::uint8_t t = s_[i_];
    s_[i_] = s_[j_];
    s_[j_] = t;
    return s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
  }

  // out[n] = in[n] XOR keystream byte n, for `size` bytes (in and out may be the same).
  void apply(const std::uint8_t* in, std::uint8_t* out, std::size_t size);

 private:
  std::array<std::uint8_t, 256> s_{};
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};

// The cipher of `data` under `key` (a non-empty key).
std::string rc4(std::string_view key, std::string_view data);

}  // namespace sealkit::core
