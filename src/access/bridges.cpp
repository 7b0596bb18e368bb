/*
 * Finds the running bridge processes of one user by reading a proc tree, and asks them to end. For
 * each numeric directory the scan checks the owner, the command line and the name after --as, and
 * keeps the pid together with its start time. That pair identifies a process, as a pid alone can
 * be reused. The signalling step reads the start time again before it sends SIGTERM, so a scan
 * result that has gone stale does no harm to a newcomer.
 */
#include "access/bridges.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "access/grants.h"
#include "base/digits.h"
#include "base/utf8.h"

namespace zarv_daemon::remote {

namespace {

constexpr std::string_view BRIDGE_ROLE = " bridge --role ";

std::optional<std::string> read_small(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Stops at end of file, on an error or once 1 MiB is held, and returns what was read so far, so
  // callers must expect an empty or partial text.
  while (out.size() < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  return zarv_base::digits_value<uint64_t>(s);
}

// Field 22 of /proc/PID/stat, counted after the command name in parentheses (which may hold
// spaces and parentheses itself).
std::optional<uint64_t> start_ticks(const std::filesystem::path& proc_root, int32_t pid) {
  auto stat = read_small(proc_root / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // The last parenthesis, since a name such as "a) b" holds one itself.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = words(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 20) return std::nullopt;
  // The first word after the name is field 3, so field 22 is at index 19.
  return parse_u64(fields[19]);
}

// Real and effective user ids, from the "Uid:" line of /proc/PID/status.
std::optional<std::pair<uint32_t, uint32_t>> user_ids(const std::filesystem::path& proc_root, int32_t pid) {
  auto status = read_small(proc_root / std::to_string(pid) / "status");
  if (!status) return std::nullopt;
  for (std::string_view line : key_file_lines(*status)) {
    if (line.substr(0, 4) != "Uid:") continue;
    auto ids = words(line.substr(4));
    if (ids.size() < 2) return std::nullopt;
    auto real = parse_u64(ids[0]);
    auto effective = parse_u64(ids[1]);
    if (!real || !effective) return std::nullopt;
    return std::pair{static_cast<uint32_t>(*real), static_cast<uint32_t>(*effective)};
  }
  return std::nullopt;
}

// The arguments joined by single spaces, as `ps -o args=` shows them; none for a process
// without any (a kernel thread, a zombie).
std::optional<std::string> command_args(const std::filesystem::path& proc_root, int32_t pid) {
  auto raw = read_small(proc_root / std::to_string(pid) / "cmdline");
  if (!raw || raw->empty()) return std::nullopt;
  // The arguments in cmdline each end in a NUL; the last one is dropped so that it does not become
  // a trailing space.
  if (raw->back() == '\0') raw->pop_back();
  for (char& c : *raw)
    if (c == '\0') c = ' ';
  return zarv_base::lossy_utf8(*raw);
}

bool signal_bridge(const ProcessEntry& p) {
  long fd = ::syscall(SYS_pidfd_open, p.pid, 0);
  // ENOSYS means a kernel without pidfds: fd stays negative and the code goes on with plain
  // kill().
  if (fd < 0 && errno != ENOSYS) return false;  // gone, or not ours to reach
  // With the reference held, the process checked is the process signalled.
  auto now = start_ticks("/proc", p.pid);
  // A process that has ended gives no start time and a reused pid gives another one; both count as
  // not the same, and nothing is sent. True tells that the pid still matched, not that the process
  // has ended.
  bool same = now && *now == p.start_ticks;
  if (same) {
    if (fd >= 0) (void)::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGTERM, nullptr, 0);
    else (void)::kill(p.pid, SIGTERM);
  }
  if (fd >= 0) ::close(static_cast<int>(fd));
  return same;
}

}  // namespace

// Takes the name from a line such as "/usr/bin/zarv bridge --role x --as bob", here "bob". The
// checks on the part before " bridge --role " turn away commands that merely mention a bridge,
// such as a shell running it from a quoted string.
std::optional<std::string> bridge_process_name(std::string_view args_text) {
  std::string_view args = zarv_base::trim(args_text);
  size_t at = args.find(BRIDGE_ROLE);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view program = zarv_base::trim(args.substr(0, at));
  if (program.empty() || program.find('\'') != std::string_view::npos ||
      program.find('"') != std::string_view::npos)
    return std::nullopt;
  // A word with a leading dash means another program with options, as in "sh -c zarv bridge --role
  // x".
  for (std::string_view w : words(program))
    if (w.front() == '-') return std::nullopt;
  if (program != "zarv" && program.front() != '/') return std::nullopt;
  std::string_view after = args.substr(at + BRIDGE_ROLE.size());
  size_t as = after.find(" --as ");
  if (as == std::string_view::npos) return std::nullopt;
  // The 6 is the length of " --as "; the first word after it is the name, and later arguments are
  // ignored.
  auto ws = words(after.substr(as + 6));
  if (ws.empty()) return std::nullopt;
  return std::string(ws.front());
}

std::vector<ProcessEntry> find_bridges(const std::filesystem::path& proc_root, int32_t own_pid, uint32_t uid,
                                       std::optional<std::string_view> name) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    auto id = parse_u64(entry);
    // Skips entries that are not processes, such as "self" or "meminfo", and numbers that do not
    // fit a pid.
    if (!id || *id == 0 || *id > INT32_MAX) continue;
    int32_t pid = static_cast<int32_t>(*id);
    if (pid == own_pid) continue;
    // The start time read before and after: the owner and the arguments read in between are
    // those of one process, not of an earlier holder of the pid and a later one.
    auto ticks = start_ticks(proc_root, pid);
    if (!ticks) continue;
    auto ids = user_ids(proc_root, pid);
    // Both ids must match, so a set-user-ID program started by this user but running as another is
    // passed over.
    if (!ids || ids->first != uid || ids->second != uid) continue;
    auto args = command_args(proc_root, pid);
    if (!args || args->find("zarv bridge") == std::string::npos) continue;
    auto granted = bridge_process_name(*args);
    if (!granted || (name && *granted != *name)) continue;
    // If the process ended meanwhile, the empty result differs from ticks and the entry is dropped
    // too.
    if (start_ticks(proc_root, pid) != ticks) continue;
    out.push_back({pid, *ticks, std::move(*args)});
  }
  return out;
}

size_t kill_bridges_in(const std::filesystem::path& proc_root, int32_t own_pid, uint32_t uid,
                       std::optional<std::string_view> name, const BridgeSignal& signal) {
  size_t count = 0;
  // Counts the processes for which the callback returned true, which can be fewer than were found.
  for (const ProcessEntry& p : find_bridges(proc_root, own_pid, uid, name))
    if (signal(p)) ++count;
  return count;
}

// Without a name, the bridges of every name that run under this process's effective user are
// signalled.
size_t kill_bridges(std::optional<std::string_view> name) {
  return kill_bridges_in("/proc", static_cast<int32_t>(::getpid()), static_cast<uint32_t>(::geteuid()), name,
                         signal_bridge);
}

}  // namespace zarv_daemon::remote
