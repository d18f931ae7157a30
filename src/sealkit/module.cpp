// Cipher and digest module: RC4 with base64 wrappers, serial-keyed upload decryption,
// MD5 digests, the letter-pair text codecs and the version-control login callback.
//
// Loading binds the standard facilities the functions use (base64 and os; MD5 runs on
// libcrypto) and defines the functions. It reads no setting, opens no file and touches no
// host object, so the module imports without Django.
#include "shared/module.hpp"

#include <vector>

#include "letter_pair_codecs.hpp"
#include "rc4_cipher.hpp"
#include "sealkit.hpp"
#include "upload_digest.hpp"
#include "vcs_login.hpp"

namespace sealkit {
namespace {

void start_up(py::module_& m) {
  ns().import_as("base64", "base64");
  ns().import_as("os", "os");
  shared::define_functions(m, {&own::nq_encrypt, &own::nqEncrypt, &own::nqDecrypt, &own::nqURLDecrypt,
                               &own::bufferDecrypt, &own::Get_Md5_Of_String, &own::Get_Md5_Of_File,
                               &own::encryption, &own::decryption, &own::decryption_usb, &own::get_login});
}

}  // namespace
}  // namespace sealkit

QUILLO_MODULE(sealkit, start_up)
