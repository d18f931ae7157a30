// Whole-file writes that readers never see half done.
#pragma once

#include <string>
#include <string_view>

namespace shared::file {

// Writes bytes to `path` through a temporary file in the same folder and a rename, so the
// file is either the old one or the whole new one, also after a crash: the file is synced
// before the rename and the folder after it. Returns 0, or the errno of the failure (when
// only the folder's sync failed, the new file is in place but may not survive a crash).
// The file is readable and writable by its owner only.
int write_atomically(const std::string& path, std::string_view data);

}  // namespace shared::file
