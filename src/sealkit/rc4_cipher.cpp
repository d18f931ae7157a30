// nq_encrypt (RC4 keyed by a text) and its base64 wrappers nqEncrypt, nqDecrypt and
// nqURLDecrypt.
//
// Items follow Python's rules: a byte string gives integers, a text gives characters taken
// by their code points, and each output byte is the Latin-1 encoding of the character with
// code point item XOR keystream, so an item above 255 fails with UnicodeEncodeError. The
// key is a text whose characters count by their code points modulo 256. Byte strings and
// texts are ciphered in C++ (with the GIL released for large inputs); any other sequence is
// walked item by item through the interpreter.
#include <string>

#include "rc4_cipher.hpp"

#include "host_names.hpp"
#include "rc4.hpp"

namespace sealkit {

namespace {

[[noreturn]] void raise_empty_key() {
  // The key schedule takes the key position modulo the key length.
  shared::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
}

// The key bytes in schedule order: byte i is ord(key[i % len(key)]) modulo 256, for the
// first min(len(key), 256) positions (the schedule never reads further).
std::string key_schedule(py::handle key) {
  if (py::isinstance<py::str>(key)) {
    try {
      py::bytes latin = shared::encode(key, "latin-1");
      std::string_view bytes = shared::bytes_view(latin);
      if (bytes.empty()) raise_empty_key();
      return std::string(bytes.substr(0, 256));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_UnicodeEncodeError)) throw;
      // Characters above U+00FF: taken by their low eight bits below.
    }
  }
  // Any other key is read as Python reads it: len(), indexing and ord() of each item, so a
  // byte-string key (integer items) fails with TypeError and an empty one divides by zero.
  std::size_t length = py::len(key);
  if (length == 0) raise_empty_key();
  py::object ord = shared::builtin("ord");
  std::string schedule(256, '\0');
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    py::object item = key[py::int_(i % length)];
    schedule[i] = static_cast<char>(ord(item).cast<long>() & 0xFF);
  }
  return schedule;
}

py::bytes cipher_bytes(core::Rc4& cipher, std::string_view data) {
  std::string out(data.size(), '\0');
  auto run = [&] {
    cipher.apply(reinterpret_cast<const std::uint8_t*>(data.data()),
                 reinterpret_cast<std::uint8_t*>(out.data()), data.size());
  };
  if (data.size() >= kReleaseGilAt) {
    py::gil_scoped_release nogil;
    run();
  } else {
    run();
  }
  return py::bytes(out);
}

// Appends the Latin-1 byte of the character with code point `k`; any other value fails as
// chr(k).encode("latin-1") fails (UnicodeEncodeError above 255, ValueError or OverflowError
// outside the code point range, TypeError for a non-integer).
void emit(std::string& out, py::handle k) {
  if (py::isinstance<py::int_>(k)) {
    try {
      long long v = k.cast<long long>();
      if (v >= 0 && v <= 255) {
        out.push_back(static_cast<char>(v));
        return;
      }
    } catch (py::cast_error&) {
      // Too large for a machine integer: chr() reports it below.
    }
  }
  py::bytes one = shared::encode(shared::builtin("chr")(k), "latin-1");
  out += shared::bytes_view(one);
}

// Item by item through the interpreter, for sequences other than byte strings and texts.
py::bytes apply_items(core::Rc4& cipher, py::handle data) {
  std::string out;
  py::object ord = shared::builtin("ord");
  for (py::handle item : py::iter(data)) {
    py::int_ keystream(cipher.next());
    if (py::isinstance<py::int_>(item)) {
      emit(out, item ^ keystream);
    } else if (py::isinstance<py::str>(item)) {
      emit(out, ord(item) ^ keystream);  // ord() refuses a text of another length
    } else {
      shared::raise(PyExc_TypeError,
                    std::string("an integer or a one-character string is required, not '") +
                        std::string(py::str(py::type::handle_of(item).attr("__name__"))) + "'");
    }
  }
  return py::bytes(out);
}

// A text: its Latin-1 encoding when every character fits; otherwise the call fails at the
// first character above U+00FF, with the error of encoding that character's output value.
py::bytes apply_text(core::Rc4& cipher, py::handle text) {
  py::bytes latin;
  try {
    latin = shared::encode(text, "latin-1");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    std::size_t first = e.value().attr("start").cast<std::size_t>();
    for (std::size_t n = 0; n < first; ++n) cipher.next();
    py::object code_point = shared::builtin("ord")(text[py::int_(first)]);
    std::string unused;
    emit(unused, code_point ^ py::int_(cipher.next()));  // above 255: raises
    throw;
  }
  return cipher_bytes(cipher, shared::bytes_view(latin));
}

py::bytes apply_data(core::Rc4& cipher, py::handle data) {
  if (py::isinstance<py::bytes>(data)) return cipher_bytes(cipher, shared::bytes_view(data));
  if (py::isinstance<py::bytearray>(data)) {
    // Copied first: the GIL may be released while the cipher runs.
    std::string copy(py::reinterpret_borrow<py::bytearray>(data));
    return cipher_bytes(cipher, copy);
  }
  if (py::isinstance<py::str>(data)) return apply_text(cipher, data);
  return apply_items(cipher, data);
}

// RC4 of `data` under the text key `key`, with the item rules of nq_encrypt.
py::bytes rc4_of(py::handle data, py::handle key) {
  // The key is scheduled before the data is looked at.
  core::Rc4 cipher(key_schedule(key));
  return apply_data(cipher, data);
}

}  // namespace

py::bytes rc4_of_bytes(py::handle data, std::string_view key) {
  core::Rc4 cipher(key);
  return apply_data(cipher, data);
}

namespace {

py::object rc4_items(py::object data, py::object key) { return rc4_of(data, key); }

py::object nq_encrypt_base64(py::object buffer, py::object key) {
  py::bytes cipher = rc4_of(buffer, key);
  return host::base64.attr("b64encode")(cipher);
}

// The decoders decode before the key is consulted, so malformed base64 is reported before
// an empty key.
py::object nq_decrypt_base64(py::object buffer, py::object key) {
  py::object data = host::base64.attr("b64decode")(buffer);
  return rc4_of(data, key);
}

py::object nq_decrypt_url_base64(py::object buffer, py::object key) {
  py::object data = host::base64.attr("urlsafe_b64decode")(buffer);
  return rc4_of(data, key);
}

}  // namespace

const Own own::nq_encrypt{"nq_encrypt", "data, key", shared::body<&rc4_items>};
const Own own::nqEncrypt{"nqEncrypt", "buffer, key", shared::body<&nq_encrypt_base64>};
const Own own::nqDecrypt{"nqDecrypt", "buffer, key", shared::body<&nq_decrypt_base64>};
const Own own::nqURLDecrypt{"nqURLDecrypt", "buffer, key", shared::body<&nq_decrypt_url_base64>};

}  // namespace sealkit
