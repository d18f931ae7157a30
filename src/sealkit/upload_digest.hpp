// Serial-keyed upload decryption and MD5 digests (upload_digest.cpp).
#pragma once

#include <string>

#include "sealkit.hpp"

namespace sealkit {

// The MD5 digest text of a bytes-like object, refusing text as hashlib does.
std::string md5_hex_of_buffer(py::handle src);

namespace own {
// bufferDecrypt(EncryData, SN): an encrypted upload keyed by the serial number's digest.
extern const Own bufferDecrypt;
// Get_Md5_Of_String(src) and Get_Md5_Of_File(filename): MD5 digest texts.
extern const Own Get_Md5_Of_String;
extern const Own Get_Md5_Of_File;
}  // namespace own

}  // namespace sealkit
