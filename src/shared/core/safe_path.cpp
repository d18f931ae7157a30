/*
 * Checks names and paths before they are used on disk: is_safe_name vets one name against a
 * per-kind length and character rule, base_name and is_relative_path screen paths by their text
 * alone, and is_within resolves both paths through the file system before comparing them.
 */
#include "shared/safe_path.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace shared::path {
namespace {

namespace fs = std::filesystem;

// Characters and length of one kind of name; `dot` says whether "." is among them.
struct NameRule {
  std::size_t max_length;
  bool dot;
};

constexpr NameRule rule_of(NameKind kind) noexcept {
  switch (kind) {
    case NameKind::Part: return {64, false};
    case NameKind::Component: return {64, true};
    case NameKind::FileName: return {128, true};
    case NameKind::Extension: return {16, false};  // after the leading dot
  }
  // Unknown kinds get length 0, which makes is_safe_name refuse every name.
  return {0, false};
}

bool is_name_char(char c, bool dot) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || (dot && c == '.');
}

// The real, absolute form of `text` as a string without a trailing "/" (except "/").
std::optional<std::string> real_path(std::string_view text) noexcept {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(std::string(text)), ec);
    if (ec) return std::nullopt;
    // weakly_canonical resolves symbolic links and ".." through the part of the path that exists,
    // so a link out of the root is judged by where it points.
    fs::path real = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    std::string out = real.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  } catch (...) {  // allocation failure: the path is not shown to be inside
    return std::nullopt;
  }
}

}  // namespace

bool is_safe_name(std::string_view name, NameKind kind) noexcept {
  const NameRule rule = rule_of(kind);
  std::string_view body = name;
  if (kind == NameKind::Extension) {
    if (body.empty() || body.front() != '.') return false;
    body.remove_prefix(1);
  }
  if (body.empty() || body.size() > rule.max_length) return false;
  for (char c : body) {
    if (!is_name_char(c, rule.dot)) return false;
  }
  switch (kind) {
    // A Component may hold dots but neither "." nor any "..", so "a.b" passes and "a..b" fails.
    case NameKind::Component: return body != "." && body.find("..") == std::string_view::npos;
    // A FileName may not start with a dot, which refuses hidden names.
    case NameKind::FileName: return body.front() != '.';
    default: return true;
  }
}

std::optional<std::string_view> base_name(std::string_view device_path) noexcept {
  std::string_view base = device_path;
  std::size_t cut = base.find_last_of("/\\");
  if (cut != std::string_view::npos) base.remove_prefix(cut + 1);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  return base;
}

bool is_relative_path(std::string_view path) noexcept {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    // Rejects any ".." component but keeps empty ones, so "a//b" passes and "a/../b" fails.
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_within(std::string_view path, std::string_view root) noexcept {
  std::optional<std::string> real_root = real_path(root);
  std::optional<std::string> real = real_path(path);
  if (!real_root || !real) return false;
  // The trailing slash stops "/data2" passing as inside "/data", and the root itself is not
  // counted as within.
  std::string inside = *real_root;
  if (inside.back() != '/') inside += '/';
  return *real != *real_root && real->compare(0, inside.size(), inside) == 0;
}

}  // namespace shared::path
