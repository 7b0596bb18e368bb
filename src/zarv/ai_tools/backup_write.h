#pragma once
// Rewriting an agent's configuration file with its previous contents kept beside it.
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zarv::ai_tools {

// Writes `new_contents` to `path` through ".NAME.zarv-new" and a rename, after copying
// `old_contents` (when there are any) to "NAME.zarv-backup". A path that is a symbolic link
// (a dotfile manager's) is written through: the files go beside the link's target and the
// link stays. Both files get the old file's permission bits, so a 0600 file holding API
// keys stays private; a new file gets the default ones. The new contents reach the disk
// before the rename. A temporary file left by a failure is not removed.
// Creates or truncates a file and writes it whole (new files get the default bits).
zarv_base::Status write_plain(const std::filesystem::path& file, std::string_view data);

zarv_base::Status write_with_backup(const std::filesystem::path& path, std::string_view old_contents,
                                    std::string_view new_contents);

}  // namespace zarv::ai_tools
