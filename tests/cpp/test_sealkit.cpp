/*
 * Checks the sealkit core: an RC4 stream cipher, MD5 digests and the letter-pair and offset-pair
 * half-byte encodings. RC4 is called both as the free function rc4(key, data) and as an Rc4 object
 * whose apply and next draw on one shared keystream. MD5 is computed over a whole string, over
 * pieces pulled through a reader callback, and over a file descriptor. Cipher outputs and digests
 * are compared as lowercase hex built by the local hex helper. The piece tests use fake readers
 * that record the capacity each call asks for and the count it returns.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "letter_pairs.hpp"
#include "md5.hpp"
#include "rc4.hpp"

using namespace sealkit::core;

namespace {

// Each byte becomes two lowercase digits, high half first, so byte 0x4a gives "4a". Iterating as
// unsigned char keeps bytes above 127 from turning negative before the shift and the mask.
std::string hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Builds a binary key from small integers, each narrowed to one char, so only values 0..255 are
// meaningful.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Keystream bytes [offset, offset + 16) for `key`.
std::string keystream(const std::string& key, std::size_t offset) {
  // Encrypting offset + 16 zero bytes returns the bare keystream, since x ^ 0 = x; dropping the
  // first offset bytes leaves the 16 wanted. For offset 4096 the cipher runs over 4112 bytes.
  return rc4(key, std::string(offset + 16, '\0')).substr(offset);
}

}  // namespace

TEST(Rc4, ClassicVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher_hex;
  };
  // Each case pairs an ASCII key and plaintext with the expected ciphertext in hex; the key is
  // streamed into the failure message to show which case broke.
  for (const Case& c : {Case{"Key", "Plaintext", "bbf316e8d940af0ad3"},
                        Case{"Wiki", "pedia", "1021bf0420"},
                        Case{"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"}}) {
    EXPECT_EQ(hex(rc4(c.key, c.plain)), c.cipher_hex) << c.key;
  }
}

// Reads keystream at offsets 0, 16, 240 and 4096 for a 5-byte key, then at offset 0 for a 16-byte
// key, so the cipher state is checked far past its first bytes.
TEST(Rc4, Rfc6229KeystreamOffsets) {
  const std::string key40 = bytes_of({1, 2, 3, 4, 5});
  EXPECT_EQ(hex(keystream(key40, 0)), "b2396305f03dc027ccc3524a0a1118a8");
  EXPECT_EQ(hex(keystream(key40, 16)), "6982944f18fc82d589c403a47a0d0919");
  EXPECT_EQ(hex(keystream(key40, 240)), "28cb1132c96ce286421dcaadb8b69eae");
  EXPECT_EQ(hex(keystream(key40, 4096)), "ff25b58995996707e51fbdf08b34d875");
  const std::string key128 =
      bytes_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  EXPECT_EQ(hex(keystream(key128, 0)), "9ac7cc9a609d1ef7b2932899cde41b97");
}

TEST(Rc4, IsItsOwnInverseAndKeepsLength) {
  std::string data;
  // n * 7 narrowed to char gives 1000 bytes of a repeating pattern that includes values above 127.
  for (int n = 0; n < 1000; ++n) data.push_back(static_cast<char>(n * 7));
  std::string once = rc4("0123456789abcdef0123456789abcdef", data);
  EXPECT_EQ(once.size(), data.size());
  // A working keystream must change at least one byte; equal output would mean the data passed
  // through unchanged.
  EXPECT_NE(once, data);
  // The same key XORs the same keystream again, which restores the input.
  EXPECT_EQ(rc4("0123456789abcdef0123456789abcdef", once), data);
  EXPECT_EQ(rc4("k", ""), "");
}

// In the RC4 key schedule each of the 256 state positions reads key[i mod length], so bytes past
// the 256th are never read. A 255-byte prefix repeats at a different period and must give
// different output.
TEST(Rc4, OnlyTheFirst256KeyBytesCount) {
  std::string key(256, 'a');
  // n * 31 + 5 makes neighbouring key bytes differ, so the shorter key's wrap-around is visible in
  // the output.
  for (std::size_t n = 0; n < key.size(); ++n) key[n] = static_cast<char>(n * 31 + 5);
  const std::string data(512, 'd');
  EXPECT_EQ(rc4(key + "tail that the schedule never reads", data), rc4(key, data));
  EXPECT_NE(rc4(key.substr(0, 255), data), rc4(key, data));
}

TEST(Rc4, PiecewiseApplyMatchesWholeApply) {
  std::string data(5000, 'x');
  // Two ciphers built from the same key must yield one keystream, whether it is used in a single
  // call or split up.
  Rc4 whole("serial"), parts("serial");
  std::string a(data.size(), '\0'), b(data.size(), '\0');
  auto in = reinterpret_cast<const std::uint8_t*>(data.data());
  whole.apply(in, reinterpret_cast<std::uint8_t*>(a.data()), data.size());
  // The 5000 bytes are split into 1234 through apply, one through next() and the remaining 3765
  // through apply; positions 0..1233, 1234 and 1235..4999 cover each byte exactly once.
  parts.apply(in, reinterpret_cast<std::uint8_t*>(b.data()), 1234);
  // next() returns the following keystream byte and advances the same state that apply uses, so
  // XORing it by hand encrypts byte 1234.
  b[1234] = static_cast<char>(data[1234] ^ parts.next());
  parts.apply(in + 1235, reinterpret_cast<std::uint8_t*>(b.data()) + 1235, data.size() - 1235);
  EXPECT_EQ(a, b);
}

// An empty key is rejected at construction with std::invalid_argument.
TEST(Rc4, EmptyKeyIsRefused) { EXPECT_THROW(Rc4(""), std::invalid_argument); }

TEST(Md5, Rfc1321Vectors) {
  struct Case {
    const char* input;
    const char* digest;
  };
  // "message digest" fits one 64-byte block after padding; the 62- and 80-character inputs spill
  // into a second block.
  for (const Case& c : {
           Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
           Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
           Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
           Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
           Case{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
           Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                "d174ab98d277d9f5a5611c2c9f419d9f"},
           Case{"1234567890123456789012345678901234567890123456789012345678901234567890123456"
                "7890",
                "57edf4a22be3c955ac49da2e2107b67a"},
       }) {
    // The input is quoted in the failure message so the empty case is visible.
    EXPECT_EQ(md5_hex(c.input), c.digest) << '"' << c.input << '"';
  }
}

// Sizes 0, 8095, 8096, 8097 and 3 * 8096 + 5 straddle kFilePiece. Each read must ask for 8096
// bytes, and reading must stop after the first call that returns 0.
TEST(Md5, PiecesAreAskedFor8096BytesUntilAnEmptyRead) {
  // A fake file of `size` bytes; records what each read asked for and got.
  for (std::size_t size : {std::size_t{0}, std::size_t{8095}, std::size_t{8096}, std::size_t{8097},
                           std::size_t{3 * 8096 + 5}}) {
    std::string content(size, '\0');
    // A period of 251 does not divide 8096, so a piece placed at the wrong offset would change the
    // digest.
    for (std::size_t n = 0; n < size; ++n) content[n] = static_cast<char>(n % 251);
    std::size_t pos = 0;
    std::vector<std::size_t> asked, got;
    // The reader copies up to capacity bytes from pos and returns the count. It never sets the
    // error out-parameter, so a return of 0 ends the input.
    StreamDigest digest = md5_hex_of_pieces([&](char* buffer, std::size_t capacity, int&) -> long {
      std::size_t take = std::min(capacity, content.size() - pos);
      std::copy(content.data() + pos, content.data() + pos + take, buffer);
      pos += take;
      asked.push_back(capacity);
      got.push_back(take);
      return static_cast<long>(take);
    });
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(digest.hex, md5_hex(content)) << size;
    // Worked cases: size 8097 expects reads of {8096, 1, 0}, size 8096 expects {8096, 0}, and size
    // 0 expects the single empty read {0}.
    std::vector<std::size_t> expected(size / kFilePiece, kFilePiece);
    if (size % kFilePiece) expected.push_back(size % kFilePiece);
    expected.push_back(0);
    EXPECT_EQ(got, expected) << size;
    // Every call, the final empty one included, must ask for the full 8096.
    EXPECT_EQ(asked, std::vector<std::size_t>(expected.size(), 8096u)) << size;
  }
}

TEST(Md5, ReadErrorIsReportedWithItsNumber) {
  int calls = 0;
  // The first call yields one byte and the second fails with -1 and an error number; the digest
  // must then be not ok and carry that number.
  StreamDigest digest = md5_hex_of_pieces([&](char* buffer, std::size_t, int& error) -> long {
    if (calls++ == 0) {
      buffer[0] = 'x';
      return 1;
    }
    error = 5;  // EIO
    return -1;
  });
  EXPECT_FALSE(digest.ok());
  EXPECT_EQ(digest.error, 5);
}

TEST(Md5, DescriptorDigestMatchesBufferDigest) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Two full pieces plus 17 bytes, so the descriptor path crosses piece boundaries and ends on a
  // partial piece.
  std::string content(8096 * 2 + 17, 'q');
  std::fwrite(content.data(), 1, content.size(), file);
  // fflush pushes the stdio buffer down to the descriptor; without it md5_hex_of_fd could find a
  // short or empty file.
  std::fflush(file);
  // rewind moves the shared file offset back to 0, where the descriptor read starts.
  std::rewind(file);
  StreamDigest digest = md5_hex_of_fd(fileno(file));
  // The file is closed before the asserts, so an ASSERT failure cannot skip the close.
  std::fclose(file);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(digest.hex, md5_hex(content));
}

TEST(LetterPairs, EncodesLowHalfByteFirst) {
  // The explicit length 3 keeps the embedded 0x00 in the string. Each byte gives its low half
  // first: 0x4a is low 10 → 'K' and high 4 → 'E', 0x00 gives "AA" and 0xff gives "PP".
  PairResult r = encode_letter_pairs(std::string("\x4a\x00\xff", 3), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, "KEAAPP");
  // Key 0x4a XORs the byte to 0, which encodes as "AA".
  r = encode_letter_pairs("\x4a", 0x4a);
  EXPECT_EQ(r.bytes, "AA");
  EXPECT_EQ(encode_letter_pairs("", kDefaultPairKey).bytes, "");
}

// All 256 byte values under all 256 keys must encode to letters A..P only (one letter per
// half-byte) and decode back unchanged with the same key.
TEST(LetterPairs, RoundTripsEveryByteUnderEveryKey) {
  std::string all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
  for (int key = 0; key < 256; ++key) {
    PairResult encoded = encode_letter_pairs(all, key);
    ASSERT_TRUE(encoded.ok());
    for (char c : encoded.bytes) ASSERT_TRUE(c >= 'A' && c <= 'P') << key;
    PairResult decoded = decode_letter_pairs(encoded.bytes, key);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.bytes, all) << key;
  }
}

TEST(LetterPairs, KeysOutsideOneByteUseFloorArithmetic) {
  // 'x' (120) ^ 1000 = 912 = 57 * 16 + 0; 120 ^ -1 = -121 = -8 * 16 + 7.
  EXPECT_EQ(encode_letter_pairs("x", 1000).bytes, "Az");
  // -121 splits into low 7 → 'H' and high -8 → 'A' - 8 = '9'.
  EXPECT_EQ(encode_letter_pairs("x", -1).bytes, "H9");
  // 120 ^ 4096 = 4216 has high half 263, and 'A' + 263 = 328 does not fit one byte.
  EXPECT_EQ(encode_letter_pairs("x", 4096).status, PairResult::Status::byte_range);
  // 120 ^ -2000 = -1976 has high half -124, which lands below zero.
  EXPECT_EQ(encode_letter_pairs("x", -2000).status, PairResult::Status::byte_range);
}

TEST(LetterPairs, DecodeFailures) {
  // Three letters cannot form whole pairs.
  EXPECT_EQ(decode_letter_pairs("ABC", 0).status, PairResult::Status::odd_length);
  // "AQ": 16 * 16 + 0 = 256 before the key; no one-byte key brings it back into range.
  for (int key = 0; key < 256; ++key) {
    EXPECT_EQ(decode_letter_pairs("AQ", key).status, PairResult::Status::byte_range) << key;
  }
  // '@' is one below 'A', so the low half is -1; with high half 0 the byte value is -1.
  EXPECT_EQ(decode_letter_pairs("@A", 0).status, PairResult::Status::byte_range);  // -1
  // Empty input decodes to empty bytes and is not an error.
  EXPECT_EQ(decode_letter_pairs("", 0).bytes, "");
}

TEST(OffsetPairs, HighHalfByteFirstAboveItsOwnOffset) {
  // Offset pairs put the high half first, measured from 'A', and the low half second, measured
  // from 'a'. "Ek" gives 4 * 16 + 10 = 0x4a, "Ab" gives 1 and "Pp" gives 0xff.
  PairResult r = decode_offset_pairs("EkAbPp");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, "\x4a\x01\xff");
}

TEST(OffsetPairs, ClampsDropsAndRefuses) {
  // Characters at or below an offset count as half-byte 0.
  EXPECT_EQ(decode_offset_pairs("@b!b").bytes, "\x01\x01");
  // 'A' used as a low half lies below 'a' and counts as 0, so "BA" is 1 * 16 + 0.
  EXPECT_EQ(decode_offset_pairs("BA").bytes, "\x10");
  // NUL and line feed never reach the output.
  EXPECT_EQ(decode_offset_pairs("AaAkEkAa\x01\x01").bytes, "\x4a");
  // 'Q' is 16 above 'A', so the byte would be 256.
  EXPECT_EQ(decode_offset_pairs("Qa").status, PairResult::Status::byte_range);
  // A trailing unpaired letter is refused.
  EXPECT_EQ(decode_offset_pairs("Ek!").status, PairResult::Status::odd_length);
}
