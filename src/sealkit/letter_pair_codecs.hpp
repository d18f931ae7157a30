// The letter-pair text codecs (letter_pair_codecs.cpp).
#pragma once

#include "sealkit.hpp"

namespace sealkit::own {

// encryption(s, key=90) and decryption(s, key=90): the letter-pair encoding of a text
// and its inverse; decryption_usb(s): the offset-pair decoding.
extern const Own encryption;
extern const Own decryption;
extern const Own decryption_usb;

}  // namespace sealkit::own
