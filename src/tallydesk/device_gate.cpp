// The gate every terminal request passes: ties the request to its device record by the
// serial number, refuses unknown, unplaced and disabled terminals, registers new terminals
// that announce themselves on the option handshake, and gives the client address.
#include <pybind11/pybind11.h>

#include <string>

#include "gate_text.hpp"
#include "device_gate.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "tallydesk.hpp"
#include "transactions.hpp"

namespace tallydesk {
namespace {

// Contacts of a refused terminal are written to the database at most this often.
constexpr double kContactWriteSeconds = 150;
// Address given when the request shows none.
constexpr const char* kFallbackAddress = "192.168.1.201";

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
// so that the next requests are refused from the cache.
py::object refuse_unregistered(py::handle request, py::handle response, const Announcement& a,
                               py::handle auto_reg) {
  shared::Namespace& n = ns();
  write_unknown_device(response);
  if (shared::debug_level(n) == 1) {
    shared::print_tuple("==============checkDevice=SN=,auto registry=", a.sn, auto_reg);
  }
  shared::cache_set(n, terminal_key("TERMINAL_CACHE", a.sn), shared::to_str(a.sn), 100);
  return py::none();
}

// A serial number without a device record: registers the terminal when it announces itself
// on the option handshake and registration is enabled, else refuses it.
py::object register_new_terminal(py::object request, py::object response, const Announcement& a) {
  shared::Namespace& n = ns();
  const bool multi = shared::multi_company(n);
  py::object get_comm_setting = host::get_comm_setting.get();

  // Company of the request and the auto-add setting that governs it.
  py::object current_company = py::none();
  py::object auto_reg;
  if (multi) {
    current_company = host::get_company(request);
    if (shared::truthy(current_company)) {
      auto_reg = get_comm_setting("enable_auto_add", 1,
                                  py::arg("company_id") = current_company.attr("id"));
    } else {
      py::object company_model = host::imported::Company.get();
      py::object company_setting =
          company_model.attr("objects")
              .attr("filter")(py::arg("id") = shared::setting(n, "DEFAULT_COMPANY_ID"))
              .attr("first")();
      auto_reg = get_comm_setting("enable_auto_add", 1,
                                  py::arg("company_id") = company_setting.attr("id"));
    }
  } else {
    auto_reg = get_comm_setting("enable_auto_add", 1);
  }

  const bool attempt = shared::equals(a.options, py::str("all")) && py::len(a.sn) > 5 &&
                       shared::truthy(auto_reg) &&
                       !request.attr("GET").contains(py::str("PIN"));
  if (!attempt) return refuse_unregistered(request, response, a, auto_reg);

  shared::cache_delete(n, py::str("push_time_") + shared::to_str(a.sn));

  // Build the record with the registration defaults.
  py::object device;
  bool no_company = false;
  py::object build_failure = shared::catch_exception([&] {
    // In multi-company mode a terminal must belong to a company: placing it without one
    // would put it into the first area of any company.
    if (multi && !shared::truthy(current_company)) {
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
    if (multi) fields["company"] = current_company;
    device = host::Terminal(**fields);
  });
  if (build_failure) {
    shared::print(py::str("[*]Saving terminal failed."));
    return py::none();
  }
  if (no_company) {
    shared::print(py::str("[*]Comapny not exist"));
    return py::none();
  }

  // Placement: area, insert, then refusal in the default area or the stored record.
  py::object result;
  bool refused = false;
  py::object placement_failure = shared::catch_exception([&] {
    if (!shared::truthy(device.attr("area"))) {
      py::object get_default_area = host::imported::get_default_area.get();
      py::object area_model = host::imported::Area.get();
      py::object area;
      if (multi && shared::truthy(current_company)) {
        area = get_default_area(current_company.attr("id"));
      } else {
        area = area_model.attr("objects").attr("all")().attr("order_by")("id")[py::int_(0)];
      }
      device.attr("area") = area;
    }
    in_transaction([&] { device.attr("save")(py::arg("force_insert") = true); });
    py::object area = device.attr("area");
    if (shared::truthy(area) && shared::truthy(area.attr("is_default"))) {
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

}  // namespace

py::object check_device(py::object request, py::object response) {
  shared::Namespace& n = ns();
  py::object mconst = host::mconst.get();
  Announcement a;
  a.product_type = mconst.attr("ATTENDANCE_TERMINAL");
  py::object query = request.attr("GET");
  a.options = query.attr("get")("options", "");
  py::object optional = query.attr("get")("optional", "");
  a.push_prot = query.attr("get")("pushver", "");
  const bool handshake = shared::equals(a.options, py::str("all"));

  if (handshake) {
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

  // Only a plausible serial number may reach the cache or the database.
  py::object max_length =
      host::Terminal.attr("_meta").attr("get_field")("sn").attr("max_length");
  if (!shared::is_str(a.sn) ||
      !core::acceptable_serial(shared::to_std_string(a.sn), max_length.cast<std::size_t>())) {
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
    shared::cache_delete(n, terminal_key("TERMINAL_CACHE", a.sn));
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

  if (shared::equals(device.attr("state"), mconst.attr("TERMINAL_DISABLE"))) {
    write_unknown_device(response, false);
    return py::none();
  }

  device.attr("real_ip") = own::get_real_ip(request);

  if (handshake) {
    py::object attendance = mconst.attr("ATTENDANCE_TERMINAL");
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
      shared::cache_delete(n, py::str("quillo_la_") + shared::to_str(sn));
      shared::cache_delete(n, terminal_key("TERMINAL_CACHE_PREVIOUS", sn));
    }
    if (is_one_of(device.attr("product_type"), {5, 25})) {
      shared::cache_delete(n, shared::percent("syn_device_time-%s", sn));
    }
    if (query.contains(py::str("pushver"))) {
      if (!shared::truthy(device.attr("transaction_capacity")) &&
          shared::truthy(host::DevIdentity_ex(a.push_prot, "2.3.0")) &&
          (is_none_or_one_of(device.attr("product_type"), {1, 9}) ||
           is_none_or_one_of(a.product_type, {1, 9}))) {
        host::appendDevCmd(device, "SET OPTION IsSupportABCPin=1");
      }
      device.attr("push_protocol") = a.push_prot;
    }
  } else if (!shared::hasattr(device, "UserCardCount")) {
    // The row is created once; the value a terminal reported is never blanked.
    device.attr("UserCardCount") = py::str("");
    py::dict defaults;
    defaults["param_value"] = py::str("");
    host::TerminalParameter.attr("objects").attr("get_or_create")(
        py::arg("terminal") = device, py::arg("param_name") = "UserCardCount",
        py::arg("defaults") = defaults);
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
