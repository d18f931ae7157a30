// The stamps a refused terminal is told again. A terminal takes an upload answered "OK" as
// stored and sends it no more, but the upload of a terminal the gate refuses (one waiting in
// the default area, one without an area, a disabled one, an unknown serial) is answered "OK"
// and not stored. Its stamps then stay where they were, and its first served handshake tells
// it those, so that it sends everything after them again; unless a served upload comes first
// and moves them past what was dropped. The stamps of the first dropped upload are therefore
// held in the cache until the first served handshake, which tells them whatever came before.
#include <pybind11/pybind11.h>

#include "device_gate.hpp"
#include "held_stamps.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"

namespace tallydesk::held {
namespace {

constexpr const char* kKey = "TERMINAL_CACHE_HELD_STAMPS";
constexpr const char* kStampFields[] = {"log_stamp", "op_log_stamp", "capture_stamp"};

// How long stamps are held: those of a stored terminal until it is served (a year stands for
// that, however long the operator takes), those of a serial without a record a week (the
// cache's default), so that a stream of made-up serials leaves nothing for good.
constexpr long kStoredSeconds = 366L * 24 * 3600;
constexpr long kUnknownSeconds = 7L * 24 * 3600;

}  // namespace

void hold(py::handle request) {
  py::object sn = request.attr("GET").attr("get")("SN", py::none());
  if (!plausible_serial(sn)) return;
  shared::Namespace& n = ns();
  py::object key = terminal_key(kKey, sn);
  // The first dropped upload decides: the stamps do not move while the terminal is refused.
  if (!shared::cache_get(n, key).is_none()) return;
  py::object device = py::none();
  try {
    device = host::getDevice(sn);
  } catch (py::error_already_set& e) {
    if (!e.matches(host::ObjectDoesNotExist.get())) throw;
  }
  // (the row's key, then its stamps); a serial without a record holds no row and no stamps.
  py::list held;
  const bool stored = shared::truthy(device) && !shared::is_str(device);
  held.append(stored ? py::object(device.attr("pk")) : py::object(py::none()));
  for (const char* field : kStampFields) {
    held.append(stored ? py::object(device.attr(field)) : py::object(py::none()));
  }
  shared::cache_set(n, key, py::tuple(held), stored ? kStoredSeconds : kUnknownSeconds);
}

void tell(py::handle device) {
  shared::Namespace& n = ns();
  py::object sn = device.attr("sn");
  py::object held = shared::cache_get(n, terminal_key(kKey, sn));
  if (held.is_none()) return;
  // Stamps held of another row (the terminal was deleted and registered again since) or of no
  // row at all are none: every stamp of this row came after the dropped upload.
  py::object pk = held[py::int_(0)];
  const bool same_row = !pk.is_none() && shared::equals(pk, device.attr("pk"));
  py::list changed;
  int index = 1;
  for (const char* field : kStampFields) {
    py::object value = same_row ? py::object(held[py::int_(index)]) : py::object(py::none());
    ++index;
    if (shared::not_equal(device.attr(field), value)) {
      device.attr(field) = value;
      changed.append(py::str(field));
    }
  }
  // The row has them before they are held no more, so that a record read from it again (the
  // cache emptied) still tells them.
  if (py::len(changed) > 0) device.attr("save")(py::arg("update_fields") = changed);
  forget_terminal(sn, kKey);
}

}  // namespace tallydesk::held
