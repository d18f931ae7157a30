// Helpers the builders share: device kind tests, the single-field
// check of caller values and the partial save of a device record.
#include <string>

#include "command_text.hpp"
#include "device_record_helpers.hpp"
#include "host_names.hpp"

namespace orderloom {

bool eq(py::handle value, long number) { return shared::equals(value, py::int_(number)); }

bool eq(py::handle value, const char* text) { return shared::equals(value, py::str(text)); }

bool is_panel(py::handle product_type) {
  if (!shared::truthy(product_type)) return false;
  return eq(product_type, 5) || eq(product_type, 15) || eq(product_type, 25);
}

bool is_style_26_to_28(py::handle style) {
  return eq(style, "26") || eq(style, "27") || eq(style, "28");
}

void require_single_field(py::handle value, const char* what) {
  std::string text = shared::to_std_string(shared::to_str(value));
  if (!core::is_single_field(text)) {
    shared::raise(PyExc_ValueError,
                  std::string(what) + " must not contain CR, LF or TAB: " +
                      py::repr(value).cast<std::string>());
  }
}

py::object now() { return host::datetime.attr("datetime").attr("now")(); }

namespace {

// The column (attname) that holds attribute `attr` of the record: the field of that name,
// else the one column that takes a probe value set through the attribute (a property that
// stores its value unchanged). Empty when neither finds one.
std::string column_of(py::handle record, const char* attr, const py::list& columns) {
  py::object meta = record.attr("_meta");
  for (py::handle field : meta.attr("concrete_fields")) {
    if (eq(field.attr("name"), attr) || eq(field.attr("attname"), attr)) {
      return field.attr("attname").cast<std::string>();
    }
  }
  py::object saved = py::getattr(record, attr);
  py::object probe = shared::builtin("object")();
  std::string found;
  // The attribute gets its value back however the probe ends, as a try/finally would:
  // a column that fails to read must not leave the probe in the record.
  try {
    py::setattr(record, attr, probe);
    for (py::handle column : columns) {
      if (py::getattr(record, column).is(probe)) {
        found = column.cast<std::string>();
        break;
      }
    }
  } catch (...) {
    py::setattr(record, attr, saved);
    throw;
  }
  py::setattr(record, attr, saved);
  return found;
}

}  // namespace

void save_attributes(py::handle record,
                     const std::vector<std::pair<const char*, py::object>>& values) {
  py::list columns;
  for (py::handle field : record.attr("_meta").attr("concrete_fields")) {
    columns.append(field.attr("attname"));
  }
  py::list update_fields;
  bool resolved = true;
  for (const auto& [attr, value] : values) {
    std::string column = column_of(record, attr, columns);
    if (column.empty()) {
      resolved = false;
    } else if (!update_fields.contains(py::str(column))) {
      update_fields.append(py::str(column));
    }
    py::setattr(record, attr, value);
  }
  if (resolved) {
    record.attr("save")(py::arg("update_fields") = update_fields);
  } else {
    // An attribute with no column of its own: only a full save can keep it.
    record.attr("save")();
  }
}

}  // namespace orderloom
