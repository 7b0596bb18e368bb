#pragma once
// Finding a port's recording and reading the `--since` forms of `zarv log`.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zarv::log {

// The recorded ports: (name, directory) for every directory in the ports directory, sorted by
// name. Unreadable entries are skipped; an unlistable directory gives none.
std::vector<std::pair<std::string, std::filesystem::path>> port_dirs(const std::filesystem::path& ports_dir);

// The recording of a port named as the user wrote it ("/dev/board", "cu.board", "tty.board" and
// "board" are all "board").
zarv_base::Result<std::filesystem::path> resolve(const std::filesystem::path& ports_dir, std::string_view name);

// The time `text` ("90", "30s", "10m", "2h", "1d") before `now_ns`, in ns since the epoch.
zarv_base::Result<int64_t> ago_ns(std::string_view text, int64_t now_ns);
// The same before the wall clock.
zarv_base::Result<int64_t> ago_ns(std::string_view text);

// A cursor as written after "c:": decimal digits with an optional leading "+".
zarv_base::Result<uint64_t> parse_cursor(std::string_view digits);

}  // namespace zarv::log
