/*
 * Implements RC4. The constructor runs key scheduling into the 256-byte state. apply continues the
 * keystream from the saved indices, so successive calls on one object act as one stream. rc4
 * builds a fresh object for each call.
 */
#include "rc4.hpp"

#include <stdexcept>

namespace sealkit::core {

Rc4::Rc4(std::string_view key) {
  if (key.empty()) throw std::invalid_argument("RC4 key must not be empty");
  for (std::size_t v = 0; v < s_.size(); ++v) s_[v] = static_cast<std::uint8_t>(v);
  std::uint8_t j = 0;
  for (std::size_t i = 0; i < s_.size(); ++i) {
    // The uint8_t cast keeps j in 0..255, wrapping modulo 256.
    j = static_cast<std::uint8_t>(j + s_[i] + static_cast<std::uint8_t>(key[i % key.size()]));
    std::uint8_t t = s_[i];
    s_[i] = s_[j];
    s_[j] = t;
  }
}

void Rc4::apply(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  // Local copies of the indices let the compiler keep them in registers.
  std::uint8_t i = i_, j = j_;
  for (std::size_t n = 0; n < size; ++n) {
    i = static_cast<std::uint8_t>(i + 1);
    std::uint8_t si = s_[i];
    j = static_cast<std::uint8_t>(j + si);
    std::uint8_t sj = s_[j];
    s_[i] = sj;
    s_[j] = si;
    out[n] = static_cast<std::uint8_t>(in[n] ^ s_[static_cast<std::uint8_t>(si + sj)]);
  }
  // Storing the indices back lets the next apply continue the keystream where this one stopped.
  i_ = i;
  j_ = j;
}

std::string rc4(std::string_view key, std::string_view data) {
  Rc4 cipher(key);
  std::string out(data.size(), '\0');
  cipher.apply(reinterpret_cast<const std::uint8_t*>(data.data()),
               reinterpret_cast<std::uint8_t*>(out.data()), data.size());
  return out;
}

}  // namespace sealkit::core
