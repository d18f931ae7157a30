/*
 * Produces the plain texts of the device gate: checks on serial numbers and on client addresses,
 * the registration body rewritten as device-information text, and the option blocks of the push
 * and parameter replies. The functions share no state and may be called in any order. Both option
 * blocks begin with the same head, a SessionID line followed by the server lines, and then append
 * name=value lines, each ended by a line feed. They differ in the order of their lines and in
 * which values are fixed.
 */
#include "gate_text.hpp"

#include <arpa/inet.h>

#include <string>
#include <utility>

#include "shared/text.hpp"

namespace tallydesk::core {

// The size counts bytes, but the printable-ASCII test keeps out multi-byte characters, so the
// limit is also a character limit.
bool acceptable_serial(std::string_view sn, std::size_t max_length) {
  return !sn.empty() && sn.size() <= max_length && shared::text::is_printable_ascii(sn);
}

std::string_view first_forwarded_address(std::string_view header) {
  for (std::string_view item : shared::text::split(header, ',')) {
    std::string_view address = shared::text::trim(item);
    if (!address.empty()) return address;
  }
  return {};
}

bool is_ip_address(std::string_view text) {
  // inet_pton reads a C string, so an embedded NUL is refused first rather than cutting the text
  // short; the 16-byte buffer holds an IPv6 result.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
  const std::string address(text);
  unsigned char buffer[16];
  return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

std::string registry_info_text(std::string_view body) {
  // Applied in this order, each on the result of the one before.
  static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
      {"FirmVer", "FWVersion"},
      {"PushVersion", "pushver"},
      {"DeviceType", "ProductType"},
      {"~MaxUserFingerCount", "~MaxFingerCount"},
      {"LockCount", "LockFunOn"},
      {",", "\n"},
  };
  std::string text(body);
  // "FirmVer=1.0,LockCount=4" becomes "FWVersion=1.0\nLockFunOn=4". The names are replaced
  // wherever they occur, values included.
  for (const auto& [from, to] : kRenames) text = shared::text::replace_all(text, from, to);
  return text;
}

std::string registry_code_line(std::string_view token) {
  std::string line = "RegistryCode=";
  line += token;
  line += '\n';
  return line;
}

namespace {

void add_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += '=';
  out += value;
  out += '\n';
}

// The head of the push and parameter blocks: the session id, then the server's lines.
std::string option_block_head() {
  std::string out;
  add_line(out, "SessionID", kSessionId);
  out += kServerLines;
  return out;
}

}  // namespace

// Values are inserted verbatim, so a value holding a line feed adds a line to the block.
std::string push_option_block(std::string_view push_version, std::string_view error_delay,
                              std::string_view request_delay, std::string_view realtime) {
  std::string out = option_block_head();
  add_line(out, "PushVersion", push_version);
  add_line(out, "ErrorDelay", error_delay);
  add_line(out, "RequestDelay", request_delay);
  out += "TransTimes=00:00\t14:00\n";
  out += "TransInterval=1\n";
  out += "TimeoutSec=10\n";
  out += "TransTables=User\tTransaction\n";
  add_line(out, "Realtime", realtime);
  return out;
}

std::string parameter_option_block(std::string_view error_delay, std::string_view request_delay,
                                   std::string_view trans_interval, std::string_view realtime) {
  std::string out = option_block_head();
  out += "TimeoutSec=10\n";
  out += "PushVersion=3.1.2\n";
  add_line(out, "ErrorDelay", error_delay);
  add_line(out, "RequestDelay", request_delay);
  out += "TransTimes=00:00\t14:00\n";
  add_line(out, "TransInterval", trans_interval);
  out += "TransTables=User\tTransaction\n";
  add_line(out, "Realtime", realtime);
  return out;
}

}  // namespace tallydesk::core
