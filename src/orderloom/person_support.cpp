// Field cleaning, PINs, device versions, placeholders and photo file tests of the
// person-data commands.
#include <filesystem>
#include <string>

#include "command_text.hpp"
#include "device_record_helpers.hpp"
#include "person_support.hpp"
#include "person_text.hpp"
#include "shared/safe_path.hpp"

namespace orderloom {

// A value that is already a single field is returned as its str. Otherwise the record breaks are
// stripped out and the cleaned copy is returned.
py::str clean_field(py::handle value) {
  py::str text = shared::to_str(value);
  std::string raw = shared::to_std_string(text);
  if (core::is_single_field(raw)) return text;
  std::string cleaned = core::strip_record_breaks(raw);
  return py::str(cleaned.data(), cleaned.size());
}

// Calls the person's pin() method and refuses a PIN that is not a single field.
py::str person_pin(py::handle emp) {
  py::object pin = emp.attr("pin")();
  require_single_field(pin, "PIN");
  return shared::to_str(pin);
}

// A missing attribute yields the fallback, but a present value that int() refuses, such as "abc",
// yields 0 rather than the fallback.
long long version_of(py::handle dev, const char* attr, long long fallback) {
  if (!shared::hasattr(dev, attr)) return fallback;
  long long value = 0;
  py::object failed = shared::catch_exception(
      [&] { value = shared::to_int(dev.attr(attr)).cast<long long>(); });
  return failed ? 0 : value;
}

// Both values pass through %d and are parsed back into integers, so 3.7 becomes 3. Text longer
// than eleven characters becomes -1. When core gives no key, a ValueError names both values.
py::str bio_placeholder(py::handle id, py::handle number) {
  // Python's %d: an integer (or a number truncated to one), anything else a TypeError.
  py::str id_text = shared::percent("%d", id);
  py::str number_text = shared::percent("%d", number);
  auto as_int = [](const std::string& text) -> long long {
    // Anything longer than eleven characters is outside the placeholder anyway.
    return text.size() > 11 ? -1 : std::stoll(text);
  };
  auto key = core::bio_placeholder(as_int(id_text.cast<std::string>()),
                                   as_int(number_text.cast<std::string>()));
  if (!key) {
    shared::raise(PyExc_ValueError, "template id " + id_text.cast<std::string>() + " or number " +
                                        number_text.cast<std::string>() +
                                        " does not fit the template placeholder");
  }
  return py::str(*key);
}

// True only for a name that forms a single path component.
bool is_photo_name(const py::str& name) {
  return shared::path::is_safe_name(shared::to_std_string(name), shared::path::NameKind::Component);
}

// Adds a slash separator only when the folder lacks one. A path that resolves outside the folder
// gives false. The error_code turns any filesystem error into false instead of an exception.
bool photo_file_exists(const std::string& folder, const std::string& relative) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += relative;
  if (!shared::path::is_within(path, folder)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace orderloom
