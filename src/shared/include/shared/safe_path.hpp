// The one rule for names and paths that come from terminals, devices or operators: which
// names may become part of a stored file's path, and whether a path stays under its root.
// Pure C++ (no Python headers); the host's mysite/safe_path.py follows the same rule.
#pragma once

#include <optional>
#include <string_view>

namespace shared::path {

// The kinds of names that become part of a path. Each kind has one character set and one
// length; all are ASCII only, so no NUL, separator, blank or non-ASCII byte passes.
//
//   Part       [A-Za-z0-9_-], 1..64 bytes: serial numbers, PINs, FIDs, image keys, the
//              names of the host's stores. No dot, so never "." or "..".
//   Component  [A-Za-z0-9._-], 1..64 bytes, not "." and no ".." anywhere: one folder or
//              key built from a device's or operator's name (upload folders, firmware
//              style, operator folder).
//   FileName   [A-Za-z0-9._-], 1..128 bytes, not starting with ".": a stored file name.
//   Extension  "." then [A-Za-z0-9_-], 1..16 bytes after the dot: an extension appended
//              to a key.
enum class NameKind { Part, Component, FileName, Extension };

// True when `name` is a safe name of the given kind.
bool is_safe_name(std::string_view name, NameKind kind) noexcept;

// The last component of a device path, after the last "/" or "\" ("/mnt/mtdblock/a.cfg"
// gives "a.cfg"). Nothing when that component is empty, "." or "..".
std::optional<std::string_view> base_name(std::string_view device_path) noexcept;

// True when `path` is a relative path that cannot climb out of the folder it is put
// under: not empty, not absolute (no leading "/"), no NUL and no ".." component ("." and
// empty components are harmless). Names may be any other bytes, non-ASCII included; where
// the path leads through links is for is_within to judge.
bool is_relative_path(std::string_view path) noexcept;

// True when the real path of `path` lies strictly inside the real path of `root`: both
// are made absolute and every symbolic link of the part that exists is resolved, so ".."
// and links cannot lead out; the part that does not exist yet is taken as written. The
// root itself is not inside. False for an empty path or root, for a NUL byte in either,
// and when a path cannot be resolved (a link loop, no permission).
bool is_within(std::string_view path, std::string_view root) noexcept;

}  // namespace shared::path
