# Sourced by scripts/install, which writes the stamp, and scripts/serve, which reads it, both
# from the repository folder: the stamp names the sources the package in .venv was built
# from, so that scripts/serve builds again only when they changed since the last install,
# whichever script ran it.
#   source_hash          what the sources hash to now: the tracked (and new, not ignored) files
#                        of the module sources, the host and the build files; empty outside a
#                        git checkout, so that a build always runs there
#   build_is_current     whether .venv holds a build of the sources as they are now
#   BUILD_STAMP          the stamp's file: removed before an install, written once it succeeded
BUILD_STAMP=.venv/.serve-build-stamp

source_hash() {
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
  git ls-files -z --cached --others --exclude-standard -- \
      src native host CMakeLists.txt pyproject.toml scripts/install |
    sort -zu | { xargs -0 sha256sum 2>/dev/null || true; } | sha256sum
}

build_is_current() {
  local sources
  sources=$(source_hash)
  [ -n "$sources" ] && [ -x .venv/bin/python ] && [ "$(cat "$BUILD_STAMP" 2>/dev/null)" = "$sources" ]
}
