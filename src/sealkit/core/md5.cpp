/*
 * Computes MD5 digests through OpenSSL's EVP interface and writes them as lower-case hex. Md5
 * keeps its EVP context behind a private Context struct, so the header needs no OpenSSL types.
 * update feeds bytes and hex_digest finalizes. The one-shot and streaming helpers each build a
 * fresh Md5; the streaming ones pull fixed-size pieces from a reader until it reports the end or
 * an error.
 */
#include "md5.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <vector>

namespace sealkit::core {

struct Md5::Context {
  EVP_MD_CTX* ctx = nullptr;
};

Md5::Md5() : ctx_(std::make_unique<Context>()) {
  ctx_->ctx = EVP_MD_CTX_new();
  if (!ctx_->ctx) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_->ctx, EVP_md5(), nullptr) != 1) {
    // A throwing constructor never runs the destructor, so the context is freed here before the
    // throw.
    EVP_MD_CTX_free(ctx_->ctx);
    throw std::runtime_error("MD5 is not available in libcrypto");
  }
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_->ctx); }

void Md5::update(std::string_view data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_->ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("MD5 update failed");
  }
}

std::string Md5::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_->ctx, digest, &size) != 1) {
    throw std::runtime_error("MD5 final failed");
  }
  static const char kHex[] = "0123456789abcdef";
  // MD5 yields 16 bytes, so the text has 32 digits, the high half-byte of each byte first.
  std::string out(size * 2, '0');
  for (unsigned int n = 0; n < size; ++n) {
    out[2 * n] = kHex[digest[n] >> 4];
    out[2 * n + 1] = kHex[digest[n] & 0x0F];
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  Md5 md5;
  md5.update(data);
  return md5.hex_digest();
}

StreamDigest md5_hex_of_pieces(const PieceReader& read) {
  Md5 md5;
  std::vector<char> piece(kFilePiece);
  for (;;) {
    int error = 0;
    long got = read(piece.data(), piece.size(), error);
    // A reader that fails without setting an error number is reported as EIO. The partial digest
    // is discarded.
    if (got < 0) return StreamDigest{std::string(), error ? error : EIO};
    if (got == 0) break;
    md5.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  return StreamDigest{md5.hex_digest(), 0};
}

StreamDigest md5_hex_of_fd(int fd) {
  return md5_hex_of_pieces([fd](char* buffer, std::size_t capacity, int& error) -> long {
    for (;;) {
      ssize_t got = ::read(fd, buffer, capacity);
      if (got >= 0) return static_cast<long>(got);
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      error = errno;
      return -1;
    }
  });
}

}  // namespace sealkit::core
