// The registry, push, ping and device-parameter views.
#include <pybind11/pybind11.h>

#include <string>

#include "device_views.hpp"

#include "cache_outage.hpp"
#include "device_gate.hpp"
#include "device_info.hpp"
#include "device_save.hpp"
#include "gate_text.hpp"
#include "host_names.hpp"
#include "reply_and_clock.hpp"
#include "server_failures.hpp"
#include "tallydesk.hpp"

namespace tallydesk {
namespace {



// int(value) when it is greater than `floor`, else `floor`.
std::string floored(py::handle value, long floor) {
  // Converts with to_int before comparing, so a value that is not an integer raises here; with a
  // floor of 30, "10" gives "30" and "45" gives "45".
  py::object number = shared::to_int(value);
  if (number > py::int_(floor)) return shared::to_std_string(shared::to_str(number));
  return std::to_string(floor);
}

// Answers a terminal's registration: a POST body passes the device gate, its key=value pairs are
// stored through saveDevInfo, the record goes through checkAndSave, and the reply is the registry
// code line; any other method gets an empty reply.
py::object registry(py::object request) {
  if (py::object refused = failures::refuse_unreadable(request, "registry", "ERROR")) return refused;
  shared::Namespace& n = ns();
  py::object response = host::head_response();
  py::object reply = py::str("");
  py::object failure = shared::catch_exception([&] {
    if (!shared::equals(request.attr("method"), py::str("POST"))) return;
    // The body is decoded as gb18030 before it is turned into the info text.
    py::str body = shared::decode(request.attr("body"), "gb18030");
    py::object text = shared::to_py_str(core::registry_info_text(shared::to_std_string(body)));
    if (shared::debug_level(n) == 1) shared::print_tuple("registry rawdata=", text);

    py::object device = own::checkDevice(request, response);
    if (device.is_none()) {
      // With reply set to None, the response is returned without a reply written to it.
      reply = py::none();  // the gate's refusal is the whole answer
      return;
    }
    py::object pairs = own::saveDevInfo(device, text, "registry", request);

    // Lock count of a professional access panel: a changed door count forces a save.
    py::object la_key = terminal_key("TERMINAL_CACHE_LAST_ACTIVITY", device.attr("sn"));
    // Only the LockFunOn pair is acted on; any other key is skipped.
    for (py::handle item : pairs.attr("items")()) {
      py::object key = py::reinterpret_borrow<py::object>(item)[py::int_(0)];
      py::object value = py::reinterpret_borrow<py::object>(item)[py::int_(1)];
      if (!shared::equals(key, py::str("LockFunOn"))) continue;
      // For product type 25, a non-empty LockFunOn that differs from controller_type deletes the
      // last-activity key. checkAndSave then reads no last write time and treats the interval as
      // passed, so the change is stored in this request.
      if (shared::equals(device.attr("product_type"), py::int_(25)) && shared::truthy(value) &&
          !shared::equals(device.attr("controller_type"), shared::to_int(value))) {
        shared::cache_delete(n, la_key);
        device.attr("LockFunOn") = shared::to_int(value);
      }
    }
    own::checkAndSave(device);
    reply = shared::to_py_str(core::registry_code_line(registry_token()));
  });
  // A cache outage is answered with ERROR but not printed; any other failure is printed, with its
  // traceback at debug level 1.
  if (failure) {
    if (!outage::cache_down(failure)) {
      if (shared::debug_level(n) == 1) shared::print_traceback(failure);
      shared::print_tuple("registry==", failure);
    }
    reply = py::str("ERROR");
  }
  if (reply.is_none()) return response;
  write_reply(response, reply);
  return response;
}

// The option block of an access panel's push handshake.
py::object push_options(py::object request) {
  // The options are read for this device, after it has passed the gate.
  py::object get_options = host::imported::getoptionsAttParam.get();
  py::object response = host::head_response();
  py::object device = own::checkDevice(request, response);
  if (device.is_none()) return response;
  py::object options = get_options(device);
  py::object protocol = device.attr("push_protocol");
  // The parameters are read line by line, so a bad value fails where its line is built.
  std::string push_version = shared::truthy(protocol) ? shared::to_std_string(shared::to_str(protocol)) : std::string("3.0.1");
  // The error delay is at least 30 seconds here (60 in query_device_params).
  std::string error_delay = floored(options[py::str("ErrorDelay")], 30);
  std::string request_delay = shared::to_std_string(shared::to_str(shared::to_int(options[py::str("Delay")])));
  std::string realtime = shared::to_std_string(shared::to_str(options[py::str("Realtime")]));
  std::string text = core::push_option_block(push_version, error_delay, request_delay, realtime);
  // The record is saved only after every option line is built, so a bad option value fails the
  // request before the save.
  own::checkAndSave(device);
  write_reply(response, shared::to_py_str(text));
  return response;
}

py::object push(py::object request) {
  // Unreadable requests are refused first; or_error turns any later failure into an error reply
  // under the push== label.
  if (py::object refused = failures::refuse_unreadable(request, "push", "ERROR")) return refused;
  return outage::or_error("push==", [&] { return push_options(request); });
}

// No gate and no refusal step: the options are read without a device, and the request itself is
// not used.
py::object query_device_params(py::object /*request*/) {
  py::object get_options = host::imported::getoptionsAttParam.get();
  py::object response = host::head_response();
  py::object options = get_options();
  std::string error_delay = floored(options[py::str("ErrorDelay")], 60);
  std::string request_delay = shared::to_std_string(shared::to_str(shared::to_int(options[py::str("Delay")])));
  std::string trans_interval = shared::to_std_string(shared::to_str(shared::to_int(options[py::str("TransInterval")])));
  std::string realtime = shared::to_std_string(shared::to_str(options[py::str("Realtime")]));
  std::string text =
      core::parameter_option_block(error_delay, request_delay, trans_interval, realtime);
  write_reply(response, shared::to_py_str(text));
  return response;
}

// The device gate runs only when the query string carries SN; a ping without it is answered OK
// directly.
py::object getping(py::object request) {
  if (py::object refused = failures::refuse_unreadable(request, "ping", "ERROR")) return refused;
  return outage::or_error("getping==", [&] {
    py::object response = host::head_response();
    // A gate refusal returns the response unwritten, without the OK.
    if (request.attr("GET").contains(py::str("SN"))) {
      py::object device = own::checkDevice(request, response);
      if (device.is_none()) return response;
    }
    write_reply(response, py::str("OK"));
    return response;
  });
}

}  // namespace

// Registry and push are exempt from the CSRF check, unlike query_device_params and getping.
const Own own::registry{"registry", "request", shared::body<&tallydesk::registry>, nullptr,
                        shared::csrf_exempt()};
const Own own::push{"push", "request", shared::body<&tallydesk::push>, nullptr,
                    shared::csrf_exempt()};
const Own own::query_device_params{"query_device_params", "request",
                                   shared::body<&tallydesk::query_device_params>};
const Own own::getping{"getping", "request", shared::body<&tallydesk::getping>};

}  // namespace tallydesk
