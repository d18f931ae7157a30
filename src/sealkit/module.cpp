// Cipher and digest module: RC4 with base64 wrappers, serial-keyed upload decryption,
// MD5 digests and the letter-pair text codecs.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(sealkit, m) {}
