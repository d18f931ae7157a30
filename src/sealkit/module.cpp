// Cipher and digest module: RC4 with base64 wrappers, serial-keyed upload decryption,
// MD5 digests, the letter-pair text codecs and the version-control login callback.
//
// Loading binds the standard facilities the functions use (base64 and os; MD5 runs on
// libcrypto) and defines the functions. It reads no setting, opens no file and touches no
// host object, so the module imports without Django.
#include <pybind11/pybind11.h>

#include "sealkit.hpp"
#include "shared/module.hpp"

namespace sealkit {

shared::Namespace& ns() {
  static shared::Namespace instance;
  return instance;
}

namespace {

void start_up(py::module_& m) {
  shared::Namespace& names = ns();
  names.attach(m);
  names.import_as("base64", "base64");
  names.import_as("os", "os");

  shared::FunctionRows rows;
  register_rc4_cipher(rows);
  register_upload_digest(rows);
  register_letter_pair_codecs(rows);
  register_vcs_login(rows);
  shared::define_functions(m, names, rows,
                           {"nq_encrypt", "nqEncrypt", "nqDecrypt", "nqURLDecrypt", "bufferDecrypt",
                            "Get_Md5_Of_String", "Get_Md5_Of_File", "encryption", "decryption",
                            "decryption_usb", "get_login"});
}

}  // namespace
}  // namespace sealkit

QUILLO_MODULE(sealkit, sealkit::start_up)
