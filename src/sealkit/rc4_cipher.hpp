// RC4 of byte strings and texts, and its base64 wrappers (rc4_cipher.cpp).
#pragma once

#include <string_view>

#include "sealkit.hpp"

namespace sealkit {

// RC4 of a byte string under key bytes that have already been checked (not empty).
py::bytes rc4_of_bytes(py::handle data, std::string_view key);

namespace own {
// nq_encrypt(data, key): RC4 of the items of `data` under the text key `key`.
extern const Own nq_encrypt;
// nqEncrypt(buffer, key): the base64 text of nq_encrypt.
extern const Own nqEncrypt;
// nqDecrypt(buffer, key) and nqURLDecrypt(buffer, key): nq_encrypt of the (URL-safe)
// base64-decoded buffer.
extern const Own nqDecrypt;
extern const Own nqURLDecrypt;
}  // namespace own

}  // namespace sealkit
