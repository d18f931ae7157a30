// Helpers of the endpoint views: the clock, cache keys and their forgetting, reply writing,
// the registry code and the refusal text.
#include <pybind11/pybind11.h>

#include "gate_text.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"

namespace tallydesk {

py::object local_now() { return host::datetime.attr("datetime").attr("now")(); }

double seconds_between(py::handle earlier, py::handle later) {
  py::object delta = py::reinterpret_borrow<py::object>(later) - py::reinterpret_borrow<py::object>(earlier);
  return delta.attr("total_seconds")().cast<double>();
}

py::object terminal_key(const char* pattern, py::handle sn) {
  return shared::percent(host::cache_key.attr(pattern), sn);
}

void forget_terminal(py::handle sn) { host::cache_key.attr("drop_terminal_cache")(sn); }

void forget_terminal(py::handle sn, const char* pattern) {
  py::object keys = host::cache_key.get();
  keys.attr("drop_terminal_cache")(sn, py::make_tuple(keys.attr(pattern)));
}

namespace {

// Number of bytes the response's `write` puts into the body for `text` (a str is encoded
// with the response's charset, bytes count as they are).
std::size_t reply_length(py::handle response, py::handle text) {
  if (shared::is_bytes(text)) return shared::bytes_view(text).size();
  py::object charset = shared::getattr_or(response, "charset", py::none());
  std::string codec = charset.is_none() ? std::string("utf-8") : shared::to_std_string(charset);
  py::bytes encoded = shared::encode(shared::to_str(text), codec.c_str());
  return shared::bytes_view(encoded).size();
}

}  // namespace

std::string registry_token() {
  py::object token = shared::setting_or(ns(), "DEVICE_REGISTRY_CODE", py::none());
  if (token.is_none()) return std::string(core::kRegistryToken);
  return shared::to_std_string(token);
}

void write_reply(py::handle response, py::handle text) {
  shared::set_content_length(response, reply_length(response, text));
  response.attr("write")(text);
}

void write_unknown_device(py::handle response, bool with_length) {
  if (with_length) shared::set_content_length(response, 14);
  response.attr("write")("UNKNOWN Device");
}

py::str result_text(const char* prefix, py::handle record) {
  py::str text = shared::percent((std::string(prefix) + "%s").c_str(), py::make_tuple(record));
  return py::reinterpret_borrow<py::str>(text[py::slice(0, 30, 1)]);
}

}  // namespace tallydesk
