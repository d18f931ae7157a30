// MD5 digests (RFC 1321) on OpenSSL's libcrypto, written as 32 lower-case hex digits.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sealkit::core {

// Files are digested in pieces of this many bytes; only one piece is held at a time.
inline constexpr std::size_t kFilePiece = 8096;

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::string_view data);
  // The digest text; the object is finished afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

std::string md5_hex(std::string_view data);

// Reads up to `capacity` bytes into `buffer`; returns the count, 0 at the end, or -1 on
// a read error (with the error number left in `error`).
using PieceReader = std::function<long(char* buffer, std::size_t capacity, int& error)>;

// Result of digesting a stream: the digest text, or the error number of a failed read.
struct StreamDigest {
  std::string hex;
  int error = 0;
  bool ok() const { return error == 0; }
};

// Digests what `read` yields, asking for kFilePiece bytes at a time until a read returns 0.
StreamDigest md5_hex_of_pieces(const PieceReader& read);

// Digests an open file descriptor from its current position to its end (the descriptor
// stays open; interrupted reads are retried).
StreamDigest md5_hex_of_fd(int fd);

}  // namespace sealkit::core
