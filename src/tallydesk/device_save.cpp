// The change-detecting save of the device record at the end of every terminal request: the
// record is written once per update interval (only its changed fields when an earlier copy
// is cached), sooner only when a biometric algorithm version or more than three fields
// changed, and otherwise kept in the cache as the request left it.
#include <pybind11/pybind11.h>

#include <string>

#include "device_save.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"

namespace tallydesk {
namespace {

const char* const kSkippedFields[] = {"alias", "area", "purpose", "push_time"};
const char* const kAlgorithmFields[] = {"fp_alg_ver", "face_alg_ver", "fv_alg_ver", "palm_alg_ver"};

// The stored row of the cached record `device`, read again through the host. A record can
// outlive its row in the cache (a database restored or switched, a row deleted outside the
// admin): then the record is dropped from the cache, so that the next request looks the
// serial up afresh and is served as a new terminal, and Terminal.DoesNotExist leaves the
// call. A row of the serial under another key is a new row: the record, with the old key,
// would be written over it or over another terminal's row, so it counts as gone too.
py::object stored_row(const py::object& device) {
  py::object sn = device.attr("sn");
  auto forget_gone = [&] {
    forget_terminal(sn);
    // Said once: the record leaves the cache with this line.
    shared::print(py::str("[*]terminal {}: its cached record has no stored row; the record is dropped and the "
                          "terminal registers again at its next handshake")
                      .attr("format")(sn));
  };
  py::object get_device = host::getDevice.get();
  py::object varnames = get_device.attr("__code__").attr("co_varnames");
  const bool with_purpose = shared::contains(varnames, py::str("purpose"));
  py::object fresh;
  try {
    fresh = with_purpose ? get_device(sn, py::arg("purpose") = "getrequest") : get_device(sn);
  } catch (py::error_already_set& e) {
    if (e.matches(host::ObjectDoesNotExist.get())) forget_gone();
    throw;
  }
  py::object cached_pk = device.attr("pk");
  py::object stored_pk = py::getattr(fresh, "pk", py::none());
  if (!cached_pk.is_none() && !stored_pk.is_none() && shared::not_equal(cached_pk, stored_pk)) {
    forget_gone();
    shared::raise(host::Terminal.attr("DoesNotExist"),
                  "the stored row of terminal " + py::str(sn).cast<std::string>() +
                      " is not the cached record's");
  }
  return fresh;
}

}  // namespace

void forget_record_if_row_gone(const py::object& device) {
  try {
    stored_row(device);
  } catch (py::error_already_set&) {
    // The caller goes on with its own failure.
  }
}

py::list get_update_fields(py::object device, py::object pre_device) {
  py::object auto_field = shared::import("django.db.models").attr("AutoField");
  py::object meta = host::Terminal.attr("_meta");
  // An automatic field is always the primary key, so only the key is tested (the type
  // test of every field was a good part of the cost of a poll).
  py::object pk = meta.attr("pk");
  const bool auto_pk = PyObject_IsInstance(pk.ptr(), auto_field.ptr()) == 1;
  py::list changed;
  for (py::handle field : meta.attr("fields")) {
    if (auto_pk && field.is(pk)) continue;
    py::object name = field.attr("name");
    py::object lower = name.attr("lower")();
    bool skipped = false;
    for (const char* skip : kSkippedFields) skipped = skipped || shared::equals(lower, py::str(skip));
    if (skipped) continue;
    py::object now_value = device.attr("__getattribute__")(name);
    py::object old_value = pre_device.attr("__getattribute__")(name);
    if (shared::not_equal(now_value, old_value)) changed.append(name);
  }
  return changed;
}

namespace {

bool holds_algorithm_field(const py::object& fields) {
  for (const char* name : kAlgorithmFields) {
    if (shared::contains(fields, py::str(name))) return true;
  }
  return false;
}

// Runs `save`; on a failure deletes the last-activity key (so that the next request saves
// again instead of waiting a whole interval) and lets the failure go on.
template <typename Fn>
void save_or_forget(py::handle la_key, Fn&& save) {
  try {
    save();
  } catch (...) {
    py::object exc = shared::current_exception();
    if (shared::is_exception(exc)) shared::cache_delete(ns(), la_key);
    throw;
  }
}

void save_record(const py::object& device, const py::object& sn, const py::object& now,
                 const py::object& old, const py::object& previous) {
  shared::Namespace& n = ns();
  py::object la_key = terminal_key("TERMINAL_CACHE_LAST_ACTIVITY", sn);
  py::object prev_key = terminal_key("TERMINAL_CACHE_PREVIOUS", sn);
  py::object constants = host::comm_const.get();
  bool interval_unknown = !shared::truthy(old);
  if (!shared::contains(constants.attr("AVAILABLE_FP_ALG_VER"), device.attr("fp_alg_ver"))) {
    // The column holds text: an integer here would read as a change on every request.
    device.attr("fp_alg_ver") = shared::to_str(constants.attr("DEFAULT_FP_ALG_VER"));
    interval_unknown = true;
  }

  device.attr("push_time") = stored_row(device).attr("push_time");

  auto write = [&](py::object fields) {
    shared::cache_set(n, la_key, now);
    if (fields.is_none()) {
      device.attr("save")();
    } else {
      device.attr("save")(py::arg("update_fields") = fields);
    }
    shared::cache_set(n, prev_key, device);
  };

  const bool interval_passed =
      interval_unknown ||
      seconds_between(old, now) > constants.attr("DEVICE_UPDATE_FREQUENCY").cast<double>();
  if (interval_passed) {
    if (shared::truthy(previous)) {
      py::object fields = own::get_update_fields(device, previous);
      if (py::len(fields) > 0) {
        try {
          write(fields);
        } catch (...) {
          py::object exc = shared::current_exception();
          if (shared::is_exception(exc)) forget_terminal(sn);
          throw;
        }
      }
    } else {
      py::object failure = shared::catch_exception([&] { write(py::none()); });
      if (failure) {
        shared::print_tuple("[*]checkAndSave error:", failure);
        shared::cache_delete(n, la_key);
      }
    }
  } else if (shared::truthy(previous)) {
    py::object fields = own::get_update_fields(device, previous);
    if (py::len(fields) > 3 || holds_algorithm_field(fields)) {
      save_or_forget(la_key, [&] { write(fields); });
    }
  }
}

}  // namespace

py::object check_and_save(py::object device) {
  if (!shared::truthy(device)) return py::none();
  shared::Namespace& n = ns();
  py::object now = local_now();
  py::object sn = device.attr("sn");
  py::object la_key = terminal_key("TERMINAL_CACHE_LAST_ACTIVITY", sn);
  py::object prev_key = terminal_key("TERMINAL_CACHE_PREVIOUS", sn);
  py::object activity_key = terminal_key("TERMINAL_CACHE_CONTACT", sn);
  // The time of the last stored write and the record as last saved: independent reads, in
  // one cache call. Nothing in this request writes either key before they are used.
  py::list read_keys;
  read_keys.append(la_key);
  read_keys.append(prev_key);
  py::dict cached = shared::cache_get_many(n, read_keys);
  py::object old = cached.attr("get")(la_key);
  py::object previous = cached.attr("get")(prev_key);
  device.attr("last_activity") = now;
  try {
    save_record(device, sn, now, old, previous);
  } catch (...) {
    // The contact time is kept in the cache even when the save fails.
    py::object exc = shared::current_exception();
    if (shared::is_exception(exc)) shared::cache_set(n, activity_key, now);
    throw;
  }
  // The contact time and the record as this request leaves it, in one cache call.
  py::dict last;
  last[activity_key] = now;
  last[terminal_key("TERMINAL_CACHE", sn)] = device;
  shared::cache_set_many(n, last);
  return py::none();
}


const Own own::get_update_fields{"get_update_fields", "device, pre_device",
                                 shared::body<&tallydesk::get_update_fields>};
const Own own::checkAndSave{"checkAndSave", "device", shared::body<&check_and_save>};

}  // namespace tallydesk
