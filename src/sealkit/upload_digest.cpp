// bufferDecrypt (encrypted attendance uploads keyed by the terminal's serial number) and the
// MD5 digests of byte strings and files.
#include <cstring>
#include <string>

#include "upload_digest.hpp"

#include "host_names.hpp"
#include "md5.hpp"
#include "rc4_cipher.hpp"

namespace sealkit {

namespace {

std::string md5_hex_maybe_unlocked(std::string_view bytes) {
  if (bytes.size() >= kReleaseGilAt) {
    py::gil_scoped_release nogil;
    return core::md5_hex(bytes);
  }
  return core::md5_hex(bytes);
}

// Closes a file object; a failure to close is reported unless another error is already on
// its way out.
void close_file(py::handle file, bool quietly) {
  if (!quietly) {
    file.attr("close")();
    return;
  }
  shared::catch_exception([&] { file.attr("close")(); });
}

// The digest text of the regular file `filename`, or None when it names no regular file.
// The file is read in pieces of 8096 bytes straight from its descriptor, without the GIL.
py::object md5_of_file(py::handle filename) {
  py::object os = host::os.get();
  if (!shared::truthy(os.attr("path").attr("isfile")(filename))) return py::none();
  py::object file = shared::builtin("open")(filename, "rb");
  core::StreamDigest digest;
  try {
    int fd = file.attr("fileno")().cast<int>();
    py::gil_scoped_release nogil;
    digest = core::md5_hex_of_fd(fd);
  } catch (...) {
    close_file(file, true);
    throw;
  }
  if (!digest.ok()) {
    close_file(file, true);
    // OSError(errno, text) gives the subclass for that error number, as a failed read does.
    shared::reraise(shared::builtin("OSError")(digest.error, std::strerror(digest.error)));
  }
  close_file(file, false);
  return py::str(digest.hex);
}

// The MD5 digest text of a bytes-like object, refusing text as hashlib does.
std::string md5_hex_of_buffer(py::handle src) {
  if (py::isinstance<py::str>(src)) {
    shared::raise(PyExc_TypeError, "Strings must be encoded before hashing");
  }
  if (py::isinstance<py::bytes>(src)) return md5_hex_maybe_unlocked(shared::bytes_view(src));
  if (!py::isinstance<py::buffer>(src)) {
    shared::raise(PyExc_TypeError, "object supporting the buffer API required");
  }
  // bytearray, memoryview, array...: a one-dimensional contiguous buffer, held exported
  // (so it cannot be resized) while it is digested.
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(src).request();
  if (info.ndim > 1) shared::raise(PyExc_BufferError, "Buffer must be single dimension");
  if (info.ndim == 1 && info.size > 1 && info.strides[0] != info.itemsize) {
    shared::raise(PyExc_BufferError, "memoryview: underlying buffer is not C-contiguous");
  }
  std::string_view bytes(static_cast<const char*>(info.ptr),
                         static_cast<std::size_t>(info.size * info.itemsize));
  return md5_hex_maybe_unlocked(bytes);
}

// The serial number is digested before the body is decoded, and the upload is what
// nqDecrypt gives for the body and that digest text.
py::object buffer_decrypt(py::object encry_data, py::object sn) {
  std::string key = md5_hex_of_buffer(sn);
  py::object data = host::base64.attr("b64decode")(encry_data);
  return rc4_of_bytes(data, key);
}

py::object md5_of_string(py::object src) { return py::str(md5_hex_of_buffer(src)); }

py::object md5_of_file_at(py::object filename) { return md5_of_file(filename); }

}  // namespace

const Own own::bufferDecrypt{"bufferDecrypt", "EncryData, SN", shared::body<&buffer_decrypt>};
const Own own::Get_Md5_Of_String{"Get_Md5_Of_String", "src", shared::body<&md5_of_string>};
const Own own::Get_Md5_Of_File{"Get_Md5_Of_File", "filename", shared::body<&md5_of_file_at>};

}  // namespace sealkit
