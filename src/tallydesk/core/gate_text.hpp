// Pure text of the device gate: serial-number checks, the forwarded-address header, the
// registration body and the option blocks of the push and parameter replies. No Python here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallydesk::core {

// Session identifier sent in every option block.
inline constexpr std::string_view kSessionId = "730518246F";
// The server's version and name lines, the same in every option block that has them.
inline constexpr std::string_view kServerLines = "ServerVersion=3.1.2\nServerName=ORVA\n";
// Token of the registry reply (also sent by the upload view's option handshake).
inline constexpr std::string_view kRegistryToken = "Tq4mWz7Kpa";

// A serial number the gate may look up: not empty, at most `max_length` characters and
// printable ASCII only (so it can never alter a cache key or reach the database oddly).
bool acceptable_serial(std::string_view sn, std::size_t max_length);

// First address of an X-Forwarded-For header: the items between commas, each trimmed of
// blanks, empty items skipped. Empty when the header names no address.
std::string_view first_forwarded_address(std::string_view header);

// True when the text is an IPv4 address in dotted-decimal form or an IPv6 address.
bool is_ip_address(std::string_view text);

// The registration body as device-information text: five key names are renamed to the
// names of the device-information text and every comma becomes a line feed.
std::string registry_info_text(std::string_view body);

// "RegistryCode=<token>\n".
std::string registry_code_line(std::string_view token);

// Option block of the push reply. Values are already in their text form.
std::string push_option_block(std::string_view push_version, std::string_view error_delay,
                              std::string_view request_delay, std::string_view realtime);

// Option block of the device-parameter reply.
std::string parameter_option_block(std::string_view error_delay, std::string_view request_delay,
                                   std::string_view trans_interval, std::string_view realtime);

}  // namespace tallydesk::core
