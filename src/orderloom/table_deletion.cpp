// The panels' table deletion command, with the per-door resets after emptying the
// multi-card or first-card table.
#include "device_record_helpers.hpp"
#include "host_names.hpp"
#include "option_commands.hpp"
#include "orderloom.hpp"
#include "table_deletion.hpp"

namespace orderloom {

void queue_table_deletion(py::object sn, py::object table, py::object filters) {
  py::str command = shared::percent("DATA DELETE %s %s", py::make_tuple(table, filters));
  py::object dev = host::getDevice(sn);
  host::saveCmd(dev.attr("id"), command);

  const char* reset = nullptr;
  if (eq(table, "multimcard") && eq(filters, "*")) reset = "Door%sMultiCardOpenDoor=0";
  if (eq(table, "firstcard") && eq(filters, "*")) reset = "Door%dFirstCardOpenDoor=0";
  if (!reset || is_style_26_to_28(dev.attr("style"))) return;

  py::object doors = dev.attr("LockFunOn");
  if (!py::isinstance<py::int_>(doors)) {
    shared::raise(PyExc_TypeError, "the door count LockFunOn must be an integer, not " +
                                       py::str(py::type::of(doors).attr("__name__")).cast<std::string>());
  }
  long long count = doors.cast<long long>();
  for (long long door = 1; door <= count; ++door) {
    own::set_options(dev.attr("id"), shared::percent(reset, py::int_(door)));
  }
}


py::object delete_data(py::object sn, py::object table, py::object filters, py::object /*Op*/,
                       py::object /*immediate*/, py::object /*timeout*/) {
  // A filter of several conditions is joined by this module's own builders only.
  require_single_field(table, "table name");
  require_single_field(filters, "deletion filter");
  queue_table_deletion(sn, table, filters);
  return py::none();
}


const Own own::delete_data{"delete_data",
                           "sn, table, filters='*', Op=None, immediate=False, timeout=0",
                           shared::body<&orderloom::delete_data>};

}  // namespace orderloom
