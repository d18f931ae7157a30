// The gate every terminal request passes: ties the request to its device record by the
// serial number, refuses unknown, unplaced and disabled terminals, registers new terminals
// that announce themselves on the option handshake, and gives the client address.
#include <pybind11/pybind11.h>

#include <string>

#include "cache_outage.hpp"
#include "gate_text.hpp"
#include "device_gate.hpp"
#include "device_save.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "server_failures.hpp"
#include "tallydesk.hpp"
#include "transactions.hpp"

namespace tallydesk {
namespace {

// Contacts of a refused terminal are written to the database at most this often.
constexpr double kContactWriteSeconds = 150;
// Address given when the request shows none.
constexpr const char* kFallbackAddress = "192.168.1.201";
// The server's own option that asks a terminal for its punch capacity.
constexpr const char* kCapacityQuery = "SET OPTION IsSupportABCPin=1";

bool is_one_of(py::handle value, std::initializer_list<long> numbers) {
  for (long number : numbers) {
    if (shared::equals(value, py::int_(number))) return true;
  }
  return false;
}

bool is_none_or_one_of(py::handle value, std::initializer_list<long> numbers) {
  return value.is_none() || is_one_of(value, numbers);
}

py::list names_list(std::initializer_list<const char*> names) {
  py::list out;
  for (const char* name : names) out.append(py::str(name));
  return out;
}

}  // namespace

// The client address. X-Forwarded-For is believed only when the direct peer is one of the
// trusted proxies (setting TRUSTED_PROXIES, loopback by default); its items are trimmed, and
// its first item is used only when it is an IP address (anything else gives the peer).
py::object get_real_ip(py::object request) {
  py::object address;
  py::object failure = shared::catch_exception([&] {
    py::object meta = request.attr("META");
    py::object peer = meta[py::str("REMOTE_ADDR")];
    py::object trusted = shared::setting_or(ns(), "TRUSTED_PROXIES", py::make_tuple("127.0.0.1", "::1"));
    if (shared::contains(trusted, peer)) {
      py::object header = meta.attr("get")("HTTP_X_FORWARDED_FOR", "");
      std::string text = shared::to_std_string(shared::to_str(header));
      std::string_view first = core::first_forwarded_address(text);
      if (core::is_ip_address(first)) {
        address = py::str(first.data(), first.size());
        return;
      }
    }
    address = peer;
  });
  if (failure) return py::str(kFallbackAddress);
  return address;
}

namespace {

// What the gate learnt from the query before the lookup.
struct Announcement {
  py::object options;       // `options` query value
  py::object product_type;  // requested product type
  py::object push_prot;     // push-protocol value
  py::object sn;            // serial number
};

// Writes the refused terminal's contact time (and address) when the last stored contact is
// older than the rate-limit window; the last-activity key remembers the last write.
void note_refused_contact(py::handle device, py::handle request, bool with_address) {
  shared::Namespace& n = ns();
  py::object key = terminal_key("TERMINAL_CACHE_LAST_ACTIVITY", device.attr("sn"));
  py::object now = local_now();
  py::object last = shared::cache_get(n, key);
  if (shared::truthy(last) && seconds_between(last, now) <= kContactWriteSeconds) return;
  device.attr("last_activity") = now;
  if (with_address) {
    device.attr("real_ip") = own::get_real_ip(request);
    device.attr("save")(py::arg("update_fields") = names_list({"last_activity", "real_ip"}));
  } else {
    device.attr("save")(py::arg("update_fields") = names_list({"last_activity"}));
  }
  shared::cache_set(n, key, now);
}

// The refusal of a serial number that is not registered here: remembered for 100 seconds
// so that the next requests are refused from the cache. A cache that cannot take it (a full
// disk) costs the next request a look-up, not its refusal: one line, and the refusal goes out.
py::object refuse_unregistered(py::handle request, py::handle response, const Announcement& a,
                               py::handle auto_reg) {
  shared::Namespace& n = ns();
  if (shared::debug_level(n) == 1) {
    shared::print_tuple("==============checkDevice=SN=,auto registry=", a.sn, auto_reg);
  }
  py::object failure = shared::catch_exception(
      [&] { shared::cache_set(n, terminal_key("TERMINAL_CACHE", a.sn), shared::to_str(a.sn), 100); });
  if (failure && (outage::cache_down(failure) || !failures::server_failure(failure))) shared::reraise(failure);
  if (failure) shared::print_tuple("[*]Refusal of an unknown serial not remembered:", a.sn, failure);
  write_unknown_device(response);
  return py::none();
}

// The company of a request and the auto-add setting that governs it.
struct Registration {
  bool multi = false;
  py::object company = py::none();  // multi-company mode: the request's company, if any
  py::object auto_add;              // the "enable_auto_add" setting read
};

Registration registration_of(py::handle request) {
  shared::Namespace& n = ns();
  Registration r;
  r.multi = shared::multi_company(n);
  py::object get_comm_setting = host::get_comm_setting.get();
  if (!r.multi) {
    r.auto_add = get_comm_setting("enable_auto_add", 1);
    return r;
  }
  r.company = host::get_company(request);
  if (shared::truthy(r.company)) {
    r.auto_add = get_comm_setting("enable_auto_add", 1, py::arg("company_id") = r.company.attr("id"));
  } else {
    py::object company_setting = host::imported::Company.attr("objects")
                                     .attr("filter")(py::arg("id") = shared::setting(n, "DEFAULT_COMPANY_ID"))
                                     .attr("first")();
    r.auto_add = get_comm_setting("enable_auto_add", 1, py::arg("company_id") = company_setting.attr("id"));
  }
  return r;
}

// The record of a new terminal with the registration defaults; null after its console line
// when it cannot be built (in multi-company mode a terminal must belong to a company:
// placing it without one would put it into the first area of any company).
py::object new_terminal_record(py::object request, const Announcement& a, const Registration& r) {
  shared::Namespace& n = ns();
  py::object device;
  bool no_company = false;
  py::object build_failure = shared::catch_exception([&] {
    if (r.multi && !shared::truthy(r.company)) {
      no_company = true;
      return;
    }
    py::dict fields;
    fields["sn"] = a.sn;
    fields["alias"] = shared::setting(n, "DEFAULT_DEVICE_ALIAS");
    fields["last_activity"] = local_now();
    fields["ip_address"] = own::get_real_ip(request);
    fields["real_ip"] = own::get_real_ip(request);
    fields["push_protocol"] = a.push_prot;
    fields["fp_alg_ver"] = py::str("10");
    fields["fp_func_on"] = py::int_(1);
    fields["product_type"] = a.product_type;
    fields["create_time"] = local_now();
    if (r.multi) fields["company"] = r.company;
    device = host::Terminal(**fields);
  });
  if (build_failure) {
    shared::print(py::str("[*]Saving terminal failed."));
    return py::object();
  }
  if (no_company) {
    shared::print(py::str("[*]Comapny not exist"));
    return py::object();
  }
  return device;
}

// Places the new record in an area and stores it. A terminal in the default area is
// answered "Not Authorized" (its contact noted) and gets no record; one in an ordinary area
// gets its stored record.
py::object place_new_terminal(py::object request, py::object response, const Announcement& a,
                              const Registration& r, py::object device) {
  shared::Namespace& n = ns();
  py::object result;
  bool refused = false;
  py::object placement_failure = shared::catch_exception([&] {
    if (!shared::truthy(device.attr("area"))) {
      py::object get_default_area = host::imported::get_default_area.get();
      py::object area_model = host::imported::Area.get();
      py::object area;
      if (r.multi && shared::truthy(r.company)) {
        area = get_default_area(r.company.attr("id"));
      } else {
        area = area_model.attr("objects").attr("all")().attr("order_by")("id")[py::int_(0)];
      }
      device.attr("area") = area;
    }
    // One that waits is answered "Not Authorized", which tells it no stamps: it starts untold,
    // so that once served it is told them before they move (its serial may have sent what
    // was answered "OK" and not stored, under a row deleted since). One served at once is
    // told empty stamps in this reply.
    py::object area = device.attr("area");
    const bool waits = shared::truthy(area) && shared::truthy(area.attr("is_default"));
    if (waits) device.attr("stamps_untold") = py::int_(0);
    in_transaction([&] { device.attr("save")(py::arg("force_insert") = true); });
    if (waits) {
      note_refused_contact(device, request, false);
      shared::set_content_length(response, 14);
      response.attr("write")("Not Authorized");
      refused = true;
      return;
    }
    result = host::getDevice(a.sn);
  });
  if (placement_failure) {
    // A terminal that could not be stored and placed is refused, never handed on as if it
    // were registered. When another request of the same serial stored it first (two first
    // handshakes at once), that is no fault: the refusal goes without a traceback, and the
    // terminal's next request finds the stored record.
    if (!shared::truthy(host::isDBDuplicate(placement_failure))) {
      py::object print_failure =
          shared::catch_exception([&] { shared::print_traceback(placement_failure); });
      if (print_failure && shared::truthy(shared::setting_or(n, "DEBUG", py::none()))) {
        shared::print_tuple("checkDevice Exception==", print_failure);
      }
    }
    write_unknown_device(response);
    return py::none();
  }
  if (refused) return py::none();
  return result;
}

// A serial number without a device record: registers the terminal when it announces itself
// on the option handshake and registration is enabled, else refuses it.
py::object register_new_terminal(py::object request, py::object response, const Announcement& a) {
  Registration r = registration_of(request);
  const bool attempt = shared::equals(a.options, py::str("all")) && py::len(a.sn) > 5 &&
                       shared::truthy(r.auto_add) && !request.attr("GET").contains(py::str("PIN"));
  if (!attempt) return refuse_unregistered(request, response, a, r.auto_add);
  shared::cache_delete(ns(), terminal_key("TERMINAL_CACHE_PUSH_TIME", a.sn));
  py::object device = new_terminal_record(request, a, r);
  if (!device) return py::none();
  return place_new_terminal(request, response, a, r, device);
}

// What the query announces: the handshake's options and protocol version, the product type
// the terminal asks for (from DeviceType, the Accept header or `optional`) and the serial.
Announcement announcement_of(py::handle request) {
  py::object mconst = host::mconst.get();
  Announcement a;
  a.product_type = mconst.attr("ATTENDANCE_TERMINAL");
  py::object query = request.attr("GET");
  a.options = query.attr("get")("options", "");
  py::object optional = query.attr("get")("optional", "");
  a.push_prot = query.attr("get")("pushver", "");
  if (shared::equals(a.options, py::str("all"))) {
    py::object device_type = query.attr("get")("DeviceType", "");
    if (shared::equals(device_type, py::str("ins"))) {
      a.product_type = mconst.attr("INS_TERMINAL");
    } else if (shared::equals(device_type, py::str("ai"))) {
      py::object failure = shared::catch_exception([&] { a.product_type = mconst.attr("AI_CAMERA"); });
      if (failure) a.product_type = py::int_(31);
    } else {
      shared::catch_exception([&] {
        py::object accept = request.attr("META")[py::str("HTTP_ACCEPT")];
        if (shared::equals(accept, py::str("application/push"))) {
          a.product_type = mconst.attr("PROFESSIONAL_ACCESS_PUSH");
          a.push_prot = py::str("3.0.1");
        }
      });
    }
  }
  a.sn = query.attr("get")("SN", py::none());
  if (shared::equals(optional, py::str("all"))) a.product_type = py::int_(11);
  return a;
}

// The handshake of an admitted terminal: the stored product type corrected to the announced
// one (in memory), the caches that depend on it dropped, and the server's own option queued
// for terminals of push protocol 2.3.0 or later that have not reported their capacity, once
// while one is pending (a terminal that never answers it would get one more at every
// handshake).
void take_handshake(py::handle request, const py::object& device, const Announcement& a) {
  shared::Namespace& n = ns();
  py::object attendance = host::mconst.attr("ATTENDANCE_TERMINAL");
  py::object stored_type = device.attr("product_type");
  bool corrected = false;
  if (is_one_of(stored_type, {5, 25}) && shared::equals(a.product_type, attendance)) {
    device.attr("product_type") = attendance;
    corrected = true;
  } else if (shared::equals(stored_type, py::int_(9)) && is_one_of(a.product_type, {5, 25})) {
    device.attr("product_type") = py::int_(25);
    corrected = true;
  }
  py::object sn = device.attr("sn");
  if (corrected) {
    shared::cache_delete(n, terminal_key("TERMINAL_CACHE_LAST_ACTIVITY", sn));
    shared::cache_delete(n, terminal_key("TERMINAL_CACHE_PREVIOUS", sn));
  }
  if (is_one_of(device.attr("product_type"), {5, 25})) {
    shared::cache_delete(n, terminal_key("TERMINAL_CACHE_CLOCK_SYNC", sn));
  }
  if (request.attr("GET").contains(py::str("pushver"))) {
    if (!shared::truthy(device.attr("transaction_capacity")) &&
        shared::truthy(host::DevIdentity_ex(a.push_prot, "2.3.0")) &&
        (is_none_or_one_of(device.attr("product_type"), {1, 9}) || is_none_or_one_of(a.product_type, {1, 9})) &&
        !shared::truthy(host::TerminalCommand.attr("objects")
                            .attr("filter")(py::arg("terminal_id") = device.attr("pk"),
                                            py::arg("content") = kCapacityQuery, py::arg("return_value__isnull") = true)
                            .attr("exists")())) {
      host::appendDevCmd(device, kCapacityQuery);
    }
    device.attr("push_protocol") = a.push_prot;
  }
}

// Any other request of an admitted terminal: its "UserCardCount" parameter row, created once
// (the value a terminal reported is never blanked).
void note_user_card_count(const py::object& device) {
  if (shared::hasattr(device, "UserCardCount")) return;
  device.attr("UserCardCount") = py::str("");
  py::dict defaults;
  defaults["param_value"] = py::str("");
  host::TerminalParameter.attr("objects").attr("get_or_create")(
      py::arg("terminal") = device, py::arg("param_name") = "UserCardCount", py::arg("defaults") = defaults);
}

}  // namespace

bool plausible_serial(py::handle sn) {
  py::object max_length = host::Terminal.attr("_meta").attr("get_field")("sn").attr("max_length");
  return shared::is_str(sn) && core::acceptable_serial(shared::to_std_string(sn), max_length.cast<std::size_t>());
}

py::object check_device(py::object request, py::object response) {
  Announcement a = announcement_of(request);
  const bool handshake = shared::equals(a.options, py::str("all"));

  // Only a plausible serial number may reach the cache or the database.
  if (!plausible_serial(a.sn)) {
    write_unknown_device(response);
    return py::none();
  }

  // Only the lookup itself decides whether the serial number is new.
  py::object device;
  bool unknown = false;
  auto look_up = [&] {
    try {
      device = host::getDevice(a.sn);
    } catch (py::error_already_set& e) {
      if (!e.matches(host::ObjectDoesNotExist.get())) throw;
      unknown = true;
    }
  };
  look_up();
  if (handshake && !unknown && shared::is_str(device)) {
    // A serial refused a moment ago is remembered so that its polls, uploads and pings
    // cost no look-up; its handshake, the request that registers a terminal, forgets the
    // refusal and is decided afresh. Otherwise a terminal that keeps polling before its
    // handshake would be refused from memory for as long as it polls.
    forget_terminal(a.sn, "TERMINAL_CACHE");
    look_up();
  }
  if (unknown) return register_new_terminal(request, response, a);

  if (!shared::truthy(device) || shared::is_str(device)) {
    write_unknown_device(response);
    return py::none();
  }

  // Not yet placed in an area (or still in the default one): refused, contact noted.
  py::object area = device.attr("area");
  if (!shared::truthy(area) || shared::truthy(area.attr("is_default"))) {
    note_refused_contact(device, request, true);
    write_unknown_device(response);
    return py::none();
  }

  if (shared::equals(device.attr("state"), host::mconst.attr("TERMINAL_DISABLE"))) {
    write_unknown_device(response, false);
    return py::none();
  }

  device.attr("real_ip") = own::get_real_ip(request);
  try {
    if (handshake) {
      take_handshake(request, device, a);
    } else {
      note_user_card_count(device);
    }
  } catch (py::error_already_set&) {
    // The first write of a cached record whose row is gone (its parameter row, or the
    // server's own option queued at a handshake) fails here, before the device save: the
    // record leaves the cache, so that the next handshake registers the serial afresh.
    forget_record_if_row_gone(device);
    throw;
  }
  return device;
}

namespace {

// The module attribute `server_time_delta`, set right after `get_real_ip` is defined: local
// time minus UTC at start-up, `now` read first, then `utcnow`.
void bind_server_time_delta(py::module_&) {
  py::object now = local_now();
  py::object utc_now = host::datetime.attr("datetime").attr("utcnow")();
  host::server_time_delta.bind(now - utc_now);
}

}  // namespace

const Own own::get_real_ip{"get_real_ip", "request", shared::body<&tallydesk::get_real_ip>, nullptr,
                           shared::then(&bind_server_time_delta)};
const Own own::checkDevice{"checkDevice", "request, response", shared::body<&check_device>,
                           "Default is attendance terminal"};

}  // namespace tallydesk
