#include "shared/atomic_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace shared::file {

namespace {

// fsync, retried when a signal interrupts it.
int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Makes the folder's entries (a rename into it) durable. A folder whose file system cannot
// sync directories (EINVAL) has nothing more to do.
int sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = sync_fd(fd);
  ::close(fd);
  return err == EINVAL ? 0 : err;
}

}  // namespace

int write_atomically(const std::string& path, std::string_view data) {
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string tmpl = folder + "/.partial-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return errno;
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The file keeps the mode mkstemp gave it (read and write for its owner only), as
  // everything else the server writes into its data folder.
  // The content reaches the disk before the name points at it, so a crash after the
  // rename never leaves an empty or partial file under the name.
  if (int err = sync_fd(fd)) return fail(err);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return err;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return err;
  }
  return sync_folder(folder);
}

}  // namespace shared::file
