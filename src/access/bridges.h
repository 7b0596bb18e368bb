#pragma once
// Ending the running `zarv bridge` processes of grants, after their lines are gone. Only this
// user's processes are considered, and each is signalled through a pidfd taken before its
// start time is checked again, so a pid reused in between is never signalled.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv_daemon::remote {

// The grant name of a bridge process, from its command line (arguments joined by spaces),
// when the process runs the bridge directly: the program before " bridge --role " is "zarv"
// or an absolute path, with no quote and no option word (a shell running it with -c is not
// the bridge). None otherwise, or when no name follows " --as ".
std::optional<std::string> bridge_process_name(std::string_view args);

// A process found under a /proc root.
struct ProcessEntry {
  int32_t pid = 0;
  uint64_t start_ticks = 0;  // start time in clock ticks since boot: tells a reused pid apart
  std::string args;          // arguments joined by single spaces
};

// The processes under `proc_root` whose real and effective user ids are `uid`, other than
// `own_pid`, that run the bridge for `name` (any bridge without a name).
std::vector<ProcessEntry> find_bridges(const std::filesystem::path& proc_root, int32_t own_pid, uint32_t uid,
                                       std::optional<std::string_view> name);

// Sends SIGTERM to the process when it is still the one found; whether it was.
using BridgeSignal = std::function<bool(const ProcessEntry&)>;

// Signals each bridge that find_bridges lists; answers how many were signalled.
size_t kill_bridges_in(const std::filesystem::path& proc_root, int32_t own_pid, uint32_t uid,
                       std::optional<std::string_view> name, const BridgeSignal& signal);

// The same over /proc for this process's user.
size_t kill_bridges(std::optional<std::string_view> name);

}  // namespace zarv_daemon::remote
