// The letter-pair text codecs: encryption, decryption and decryption_usb.
//
// The default key of encryption/decryption is core::kDefaultPairKey (0x5A, 90); the offset
// pairs read by decryption_usb carry the high half-byte above "A" (0x41) and the low
// half-byte above "a" (0x61). Stripping, UTF-8 coding and the byte-string conversion are the
// interpreter's own; the pair arithmetic runs in C++ for integer keys, and through the
// interpreter for any other key so that it fails (or not) exactly as Python arithmetic does.
#include <cstdint>
#include <optional>
#include <string>

#include "letter_pair_codecs.hpp"
#include "letter_pairs.hpp"

namespace sealkit {

namespace {

const char kByteRange[] = "byte must be in range(0, 256)";

// The bytes of `s.strip().encode("utf-8")`, kept alive by `holder`.
std::string_view stripped_utf8(py::handle s, py::object& holder) {
  holder = s.attr("strip")().attr("encode")("utf-8");
  return shared::bytes_view(holder);
}

// The key as a machine integer, when it is an integer that fits one.
std::optional<std::int64_t> machine_key(py::handle key) {
  if (!py::isinstance<py::int_>(key)) return std::nullopt;
  try {
    return key.cast<std::int64_t>();
  } catch (py::cast_error&) {
    return std::nullopt;
  }
}

py::bytes result_bytes(const core::PairResult& result) {
  if (result.status == core::PairResult::Status::byte_range) {
    shared::raise(PyExc_ValueError, kByteRange);
  }
  return py::bytes(result.bytes);
}

// UTF-8 text of the decoded bytes, or None when they do not decode.
py::object decoded_or_none(py::handle bytes) {
  py::object text;
  py::object error = shared::catch_exception([&] { text = shared::decode(bytes, "utf-8"); });
  if (error) return py::none();
  return text;
}

py::object encode_letter_pairs(py::object s, py::object key) {
  if (!shared::truthy(s)) return py::str("");
  py::object holder;
  std::string_view bytes = stripped_utf8(s, holder);
  if (auto k = machine_key(key)) {
    return shared::decode(result_bytes(core::encode_letter_pairs(bytes, *k)), "utf-8");
  }
  // Python arithmetic for any other key: its first use raises what `byte ^ key` raises.
  py::object out = shared::builtin("bytearray")(bytes.size() * 2);
  py::object divmod = shared::builtin("divmod");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    py::object v = py::int_(static_cast<unsigned char>(bytes[i])) ^ key;
    py::tuple qr = divmod(v, 16);
    out[py::int_(2 * i)] = py::int_(65) + qr[1];
    out[py::int_(2 * i + 1)] = py::int_(65) + qr[0];
  }
  return out.attr("decode")("utf-8");
}

py::object decode_letter_pairs(py::object s, py::object key) {
  if (!shared::truthy(s)) return py::str("");
  py::object holder;
  std::string_view text = stripped_utf8(s, holder);
  if (text.size() % 2 != 0) return py::none();
  py::object bytes;
  if (auto k = machine_key(key)) {
    bytes = result_bytes(core::decode_letter_pairs(text, *k));
  } else {
    py::object out = shared::builtin("bytearray")(text.size() / 2);
    for (std::size_t i = 0; i < text.size() / 2; ++i) {
      long lo = static_cast<unsigned char>(text[2 * i]) - 65;
      long hi = static_cast<unsigned char>(text[2 * i + 1]) - 65;
      out[py::int_(i)] = py::int_(hi * 16 + lo) ^ key;
    }
    bytes = shared::builtin("bytes")(out);
  }
  return decoded_or_none(bytes);
}

py::object decode_offset_pairs(py::object s) {
  if (!shared::truthy(s)) return py::str("");
  // bytes() refuses a text, which has no encoding given.
  py::object raw = shared::builtin("bytes")(s);
  core::PairResult result = core::decode_offset_pairs(shared::bytes_view(raw));
  if (result.status == core::PairResult::Status::odd_length) return py::none();
  return decoded_or_none(result_bytes(result));
}

}  // namespace

// The default key is core::kDefaultPairKey.
static_assert(core::kDefaultPairKey == 90);
const Own own::encryption{"encryption", "s, key=90", shared::body<&encode_letter_pairs>};
const Own own::decryption{"decryption", "s, key=90", shared::body<&decode_letter_pairs>};
const Own own::decryption_usb{"decryption_usb", "s", shared::body<&decode_offset_pairs>};

}  // namespace sealkit
