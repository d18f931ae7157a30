// Shared declarations of the cipher and digest module.
#pragma once

#include <string>
#include <string_view>

#include "shared/pyaccess.hpp"
#include "shared/pyfunc.hpp"
#include "host_names.hpp"

namespace sealkit {

namespace py = pybind11;

// The module's globals: the standard facilities bound at load (`base64`, `os`) are looked
// up here when a function runs.
shared::Namespace& ns();

// Inputs at least this large are ciphered or digested with the GIL released.
inline constexpr std::size_t kReleaseGilAt = 64 * 1024;

// RC4 of `data` under the text key `key`, with the item rules of nq_encrypt.
py::bytes rc4_of(py::handle data, py::handle key);
// RC4 of a byte string under key bytes that have already been checked (not empty).
py::bytes rc4_of_bytes(py::handle data, std::string_view key);

// The MD5 digest text of a bytes-like object, refusing text as hashlib does.
std::string md5_hex_of_buffer(py::handle src);

// Each group defines its functions in the module, in the module's order.
void register_rc4_cipher(shared::FunctionRows& rows);
void register_upload_digest(shared::FunctionRows& rows);
void register_letter_pair_codecs(shared::FunctionRows& rows);
void register_vcs_login(shared::FunctionRows& rows);

}  // namespace sealkit
