// Pure text builders of the command builder: fixed command texts, the zone text of a
// time-zone value, the default Wiegand formats, holiday and authorisation records, and the
// checks that keep caller values from splitting a command into several.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orderloom::core {

// ------------------------------------------------------------------------ fixed texts

inline constexpr std::string_view kClockSync = "SET OPTIONS DateTime=%s,MachineTZ=%s";
inline constexpr std::string_view kPanelUnlock = "CONTROL DEVICE 0100010A";
inline constexpr std::string_view kPanelUnalarm = "CONTROL DEVICE 0200";
inline constexpr std::string_view kPanelClearLog = "DATA DELETE transaction *";
inline constexpr std::string_view kPanelReboot = "CONTROL DEVICE 0300";
inline constexpr std::string_view kDefaultWiegandHead = "DATA UPDATE DefaultWGFormat ";

// ------------------------------------------------------------------------ time zones

// Zone text of a time-zone value: hours from -12 to 12, minutes beyond; a sign, then hours
// and minutes of at least two digits each. Zero gives "-0000".
std::string tz_adjust(std::int64_t tz);
// The same for a value with a fraction: every field keeps the integer part only.
// The value must be finite.
std::string tz_adjust(double tz);

// ------------------------------------------------------------------------ panel records

// The head and the six default Wiegand format records, joined by LF (none at the end).
const std::string& default_wiegand_formats();

// One holiday record for a day number YYYYMMDD: type 0, loop 2.
std::string holiday_record(std::int64_t day_number);

// ------------------------------------------------------------------------ caller values

// True when the text holds no CR, LF or TAB, so placed in a command it stays one field of
// one command line.
bool is_single_field(std::string_view text) noexcept;

// The PIN of a user-delete command text: the part after the first "=", up to the next "=",
// TAB, blank, CR or LF. Nothing when the text has no "=".
std::optional<std::string_view> user_delete_pin(std::string_view command) noexcept;

// True for the user-delete command texts of both dialects (case-sensitive substrings).
bool is_user_delete(std::string_view command) noexcept;

}  // namespace orderloom::core
