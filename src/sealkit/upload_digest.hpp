// Serial-keyed upload decryption and MD5 digests (upload_digest.cpp).
#pragma once

#include "sealkit.hpp"

namespace sealkit::own {

// bufferDecrypt(EncryData, SN): an encrypted upload keyed by the serial number's digest.
extern const Own bufferDecrypt;
// Get_Md5_Of_String(src) and Get_Md5_Of_File(filename): MD5 digest texts.
extern const Own Get_Md5_Of_String;
extern const Own Get_Md5_Of_File;

}  // namespace sealkit::own
