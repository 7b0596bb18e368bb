/*
 * Finds the processes that hold serial device nodes open by reading the descriptor links under
 * /proc, and stops one of them on request. A scan splits the process ids over threads; a cheap
 * test on the link text runs first, and only links that pass it are examined as devices. The
 * node-based scans build those two tests from the listed paths, then rename each holder from the
 * kernel's path to the listed one and sort again. Stopping is separate: it takes a reference to
 * the process, compares its start time when the scan recorded one, and then runs a timed sequence
 * of signals and probes. The sequence reaches the process and the clock through an interface, so
 * it can run without either.
 */
#include "serial/holders.h"

#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/utf8.h"
#include "serial/port.h"
#include "serial/sysfs.h"

namespace zarv_serial::holders {

using zarv_serial::port::Fd;

std::string_view outcome_text(StopOutcome o) {
  switch (o) {
    case StopOutcome::Terminated: return "terminated";
    case StopOutcome::Killed: return "killed";
    case StopOutcome::Stuck: return "stuck";
    case StopOutcome::Gone: return "gone";
    case StopOutcome::NotPermitted: return "not_permitted";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when an enumerator is added without a word.
  return "gone";
}

// With no zero byte in the array the whole span is taken, so a name that fills its array
// completely is not overrun.
std::string c_chars(std::span<const char> bytes) {
  auto end = std::find(bytes.begin(), bytes.end(), '\0');
  return zarv_base::lossy_utf8(std::string_view(bytes.data(), static_cast<size_t>(end - bytes.begin())));
}

// Both divisions round up. 10 ids over 4 threads give chunks of 3 and 4 threads (3, 3, 3, 1); 5
// ids over 4 give chunks of 2 and only 3 threads (2, 2, 1). With no ids no thread runs.
Plan plan(size_t ids, size_t threads) {
  if (threads == 0) threads = 1;
  Plan p;
  p.chunk = std::max<size_t>(1, (ids + threads - 1) / threads);
  p.threads = ids == 0 ? 0 : (ids + p.chunk - 1) / p.chunk;
  return p;
}

size_t scan_threads() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return 4;
  return std::min<size_t>(static_cast<size_t>(n), 16);
}

namespace {

std::string proc(int32_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// Takes the text only if all of it is a number: "12a", " 12" and "" give nothing. The directory
// loops rely on this to pass over ".", ".." and entries with names.
std::optional<int64_t> parse_int(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Fields after the command name of /proc/PID/stat (the name may hold spaces and parens).
std::optional<std::vector<std::string_view>> stat_fields(const std::string& text) {
  // The last ')' ends the command name, because the fields after it hold none. The returned views
  // point into the given text, which must outlive them.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> out;
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    out.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return out;
}

struct StatInfo {
  char state = '?';
  uint64_t start_ticks = 0;
};

std::optional<StatInfo> read_stat(int32_t pid) {
  auto text = sysfs::read_file(proc(pid, "stat"));
  if (!text) return std::nullopt;
  auto f = stat_fields(*text);
  // After the name: state is field 3, starttime field 22 of the whole line.
  if (!f || f->size() < 20 || (*f)[0].empty()) return std::nullopt;
  StatInfo s;
  s.state = (*f)[0][0];
  // The list starts at field 3, so field n sits at index n - 3: field 22 is index 19, which is why
  // at least 20 entries are required above.
  auto ticks = parse_int((*f)[19]);
  if (!ticks || *ticks < 0) return std::nullopt;
  s.start_ticks = static_cast<uint64_t>(*ticks);
  return s;
}

std::optional<uint64_t> boot_time() {
  auto text = sysfs::read_file("/proc/stat");
  if (!text) return std::nullopt;
  // The leading newline ties the match to the start of a line; the 7 skipped below is the length
  // of this search text.
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(at + 7);
  auto v = parse_int(rest.substr(0, rest.find('\n')));
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// The defaults equal those of Holder, so an unknown parent or user looks the same in both.
struct Status {
  int32_t ppid = 0;
  uint32_t uid = 0xFFFFFFFF;
};

std::optional<Status> read_status(int32_t pid) {
  auto text = sysfs::read_file(proc(pid, "status"));
  if (!text) return std::nullopt;
  Status s;
  bool have_ppid = false, have_uid = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline leaves the rest empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto value_words = [&](std::string_view key) -> std::optional<std::vector<std::string_view>> {
      if (!line.starts_with(key)) return std::nullopt;
      std::vector<std::string_view> words;
      std::string_view v = line.substr(key.size());
      while (!v.empty()) {
        size_t s0 = v.find_first_not_of(" \t");
        if (s0 == std::string_view::npos) break;
        v.remove_prefix(s0);
        size_t e = v.find_first_of(" \t");
        words.push_back(v.substr(0, e));
        if (e == std::string_view::npos) break;
        v.remove_prefix(e);
      }
      return words;
    };
    if (auto w = value_words("PPid:"); w && !w->empty()) {
      if (auto v = parse_int((*w)[0])) {
        s.ppid = static_cast<int32_t>(*v);
        have_ppid = true;
      }
    } else if (auto w2 = value_words("Uid:"); w2 && w2->size() >= 2) {
      // The Uid line lists the real, effective, saved and file system ids in that order; the
      // second is the effective one.
      if (auto v = parse_int((*w2)[1])) {
        s.uid = static_cast<uint32_t>(*v);
        have_uid = true;
      }
    }
  }
  // All or nothing: a status with only one of the two values counts as unreadable.
  if (!have_ppid || !have_uid) return std::nullopt;
  return s;
}

// A snapshot: a listed process may exit before it is looked at, so later readers must accept a
// missing /proc entry. If /proc cannot be opened the list is empty and a scan finds no holders.
std::vector<int32_t> all_pids() {
  std::vector<int32_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (struct dirent* e = ::readdir(d)) {
    if (auto v = parse_int(e->d_name); v && *v > 0 && *v <= INT32_MAX) pids.push_back(static_cast<int32_t>(*v));
  }
  ::closedir(d);
  return pids;
}

// Gives a stable result whichever thread found a holder; run again whenever paths are rewritten.
void sort_holders(std::vector<Holder>& hs) {
  std::sort(hs.begin(), hs.end(), [](const Holder& a, const Holder& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.pid < b.pid;
  });
}

}  // namespace

std::optional<std::string> command_line(int32_t pid) {
  auto raw = sysfs::read_file(proc(pid, "cmdline"));
  if (!raw) return std::nullopt;
  std::string_view rest = *raw;
  // Each argument ends in a zero byte. Dropping the last one avoids a trailing space, while an
  // empty argument in the middle survives as two spaces in a row. A process without arguments,
  // such as a kernel thread, gives nothing.
  if (rest.ends_with('\0')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  std::string out;
  bool first = true;
  while (true) {
    size_t z = rest.find('\0');
    if (!first) out += ' ';
    first = false;
    zarv_base::append_lossy_utf8(out, rest.substr(0, z));
    if (z == std::string_view::npos) break;
    rest.remove_prefix(z + 1);
  }
  return out;
}

namespace {

// Pseudo-terminal slaves have the majors 136 to 143; each devpts instance numbers its own.
bool pty_slave(const Device& d) {
  const unsigned m = major(static_cast<dev_t>(d.rdev));
  return m >= 136 && m <= 143;
}

}  // namespace

// The file system is compared only for pseudo-terminals: terminal 0 of two devpts instances shares
// a device number but is two devices.
bool same_device(const Device& a, const Device& b) {
  if (a.rdev != b.rdev) return false;
  return !pty_slave(a) || a.fs == b.fs;
}

std::optional<Device> device_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return Device{static_cast<uint64_t>(st.st_rdev), static_cast<uint64_t>(st.st_dev)};
}

Scan scan_pids(std::span<const int32_t> pids, const Filter& filter, const Check& check) {
  Scan out;
  const int32_t self = static_cast<int32_t>(::getpid());
  std::optional<uint64_t> btime;
  for (int32_t pid : pids) {
    if (pid <= 0 || pid == self) continue;
    const std::string fd_dir = proc(pid, "fd");
    DIR* d = ::opendir(fd_dir.c_str());
    if (!d) {
      // Only a refusal is counted; a process that exited since the listing fails with another
      // error and is passed over.
      if (errno == EACCES || errno == EPERM) ++out.denied;
      continue;
    }
    // Groups descriptors by path, giving one holder per path: a process with 5 and 3 on one node
    // and 4 on another yields two holders, with descriptors {3, 5} and {4}.
    std::map<std::string, std::vector<int32_t>> held;
    while (struct dirent* e = ::readdir(d)) {
      auto fd = parse_int(e->d_name);
      if (!fd || *fd < 0) continue;
      std::string link = fd_dir + "/" + e->d_name;
      char buf[PATH_MAX];
      // readlink writes no terminating zero, so the string is built from the returned length. A
      // descriptor closed in the meantime fails here and is skipped.
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string path(buf, static_cast<size_t>(n));
      if (path.empty() || !filter(path)) continue;
      // Only now look at the file itself (a character device): a stat of any descriptor
      // could wait on a dead network file system.
      struct stat st;
      if (::stat(link.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      if (check && !check(path, Device{static_cast<uint64_t>(st.st_rdev), static_cast<uint64_t>(st.st_dev)})) continue;
      held[path].push_back(static_cast<int32_t>(*fd));
    }
    ::closedir(d);
    if (held.empty()) continue;

    // Details are read only for processes with a match, which keeps the pass over all others
    // cheap. The process may exit between these reads, so each one can be absent on its own.
    auto status = read_status(pid);
    auto stat = read_stat(pid);
    std::string name;
    if (auto comm = sysfs::read_file(proc(pid, "comm")); comm && !comm->empty()) {
      if (comm->back() == '\n') comm->pop_back();
      name = c_chars(std::span<const char>(comm->data(), comm->size()));
    }
    if (name.empty()) name = "pid " + std::to_string(pid);
    auto command = command_line(pid);
    std::optional<uint64_t> started;
    if (stat) {
      // Read at most once per call when it succeeds, and only when a holder needs it.
      if (!btime) btime = boot_time();
      long hz = ::sysconf(_SC_CLK_TCK);
      // Ticks become whole seconds, the fraction dropped: at 100 ticks a second, 12345 ticks add
      // 123 to the boot time.
      if (btime && hz > 0) started = *btime + stat->start_ticks / static_cast<uint64_t>(hz);
    }
    for (auto& [path, fds] : held) {
      Holder h;
      h.pid = pid;
      if (status) {
        h.ppid = status->ppid;
        h.uid = status->uid;
      }
      h.name = name;
      h.command = command;
      h.path = zarv_base::lossy_utf8(path);
      std::sort(fds.begin(), fds.end());
      h.fds = std::move(fds);
      // Without a recorded start_ticks, stopping this holder goes ahead with no comparison of
      // start times.
      if (status && stat) {
        h.started = started;
        h.start_ticks = stat->start_ticks;
      }
      out.holders.push_back(std::move(h));
    }
  }
  return out;
}

Scan scan(const Filter& filter, const Check& check) {
  std::vector<int32_t> pids = all_pids();
  Plan p = plan(pids.size(), scan_threads());
  // Sized before any thread starts and never resized, so each thread writes its own element
  // without a lock.
  std::vector<Scan> parts(p.threads);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < p.threads; ++i) {
    size_t begin = i * p.chunk;
    // The thread count is the rounded-up quotient, so begin stays below the number of ids and the
    // subtraction cannot wrap; the last slice may be shorter.
    size_t len = std::min(p.chunk, pids.size() - begin);
    std::span<const int32_t> slice(pids.data() + begin, len);
    try {
      // The index and slice are copied because they change with each turn of the loop; the filter
      // and check are shared by reference, which holds because the threads are joined before this
      // function returns.
      threads.emplace_back([&parts, i, slice, &filter, &check] { parts[i] = scan_pids(slice, filter, check); });
    } catch (const std::system_error&) {
      parts[i] = scan_pids(slice, filter, check);  // no thread to be had: do this slice here
    }
  }
  for (auto& t : threads) t.join();
  Scan out;
  for (auto& part : parts) {
    for (auto& h : part.holders) out.holders.push_back(std::move(h));
    out.denied += part.denied;
  }
  sort_holders(out.holders);
  return out;
}

NodePaths::NodePaths(const std::vector<std::string>& listed) {
  for (const std::string& path : listed) {
    std::string kernel = sysfs::real_path(path).value_or(path);
    // emplace keeps an existing entry, so when two listed links lead to one node the first is the
    // one reported.
    resolved_.emplace(kernel, Node{path, device_of(path)});
  }
}

bool NodePaths::operator()(std::string_view kernel_path) const { return resolved_.contains(kernel_path); }

bool NodePaths::same(std::string_view kernel_path, const Device& device) const {
  auto it = resolved_.find(kernel_path);
  return it != resolved_.end() && it->second.device && same_device(*it->second.device, device);
}

std::string NodePaths::listed(std::string_view kernel_path) const {
  auto it = resolved_.find(kernel_path);
  return it == resolved_.end() ? std::string(kernel_path) : it->second.listed;
}

Scan scan_nodes(const std::vector<std::string>& listed) {
  NodePaths paths(listed);
  Scan s = scan([&paths](std::string_view p) { return paths(p); },
                [&paths](std::string_view p, const Device& d) { return paths.same(p, d); });
  // The scan sorted by kernel path; the listed names can order differently, hence the second sort.
  for (Holder& h : s.holders) h.path = paths.listed(h.path);
  sort_holders(s.holders);
  return s;
}

std::optional<std::string> unlisted_node(std::string_view kernel_path, std::string_view dev_root) {
  constexpr std::string_view DELETED = " (deleted)";
  std::string_view p = kernel_path;
  // "/dev/ttyUSB0 (deleted)" with the root "/dev/" gives "/dev/ttyUSB0": the suffix and the root's
  // trailing slashes go first.
  if (p.ends_with(DELETED)) p.remove_suffix(DELETED.size());
  while (dev_root.ends_with('/')) dev_root.remove_suffix(1);
  // Demanding a slash right after the root keeps "/dev" from matching "/devices/ttyUSB0".
  if (!p.starts_with(dev_root) || p.size() <= dev_root.size() || p[dev_root.size()] != '/') return std::nullopt;
  std::string_view name = p.substr(dev_root.size() + 1);
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  for (std::string_view kind : {std::string_view("ttyUSB"), std::string_view("ttyACM")})
    if (name.size() > kind.size() && name.starts_with(kind)) return std::string(p);
  return std::nullopt;
}

bool unlisted_same(std::string_view kernel_path, const Device& device) {
  constexpr std::string_view DELETED = " (deleted)";
  if (!kernel_path.ends_with(DELETED)) {
    std::string node(kernel_path);
    // A path that is no character device here falls through to the rule for nodes that are gone.
    if (auto here = device_of(node)) return same_device(*here, device);
  }
  // Gone from here (or only ever in another namespace): device numbers are the machine's,
  // except a pseudo-terminal's, which only its own devpts instance knows.
  return !pty_slave(device);
}

Scan scan_serial(const std::vector<std::string>& listed, std::string_view dev_root) {
  NodePaths paths(listed);
  const std::string root(dev_root);
  Scan s = scan([&paths, &root](std::string_view p) { return paths(p) || unlisted_node(p, root).has_value(); },
                [&paths](std::string_view p, const Device& d) {
                  // Listed nodes are decided first and finally: a listed ttyUSB0 whose device
                  // differs is refused, not tried again under the looser rule for unlisted nodes.
                  if (paths(p)) return paths.same(p, d);
                  return unlisted_same(p, d);
                });
  for (Holder& h : s.holders) {
    if (paths(h.path)) {
      h.path = paths.listed(h.path);
    } else if (auto node = unlisted_node(h.path, root)) {
      h.path = *node;
    }
  }
  sort_holders(s.holders);
  return s;
}

// ---- stopping ---------------------------------------------------------------------------

bool alive(int32_t pid) {
  // kill gives zero and negative ids a meaning of their own, addressing process groups, so they
  // must not reach it.
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. A permission error still means the process is there, so
  // only ESRCH settles it.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  if (auto st = read_stat(pid)) return st->state != 'Z' && st->state != 'X';
  // With no readable stat, the presence of the process's /proc entry decides.
  return sysfs::exists(proc(pid, "fd"));
}

namespace {

// A process reference that survives the reuse of its pid: a pidfd where the kernel offers
// one, else the bare pid.
class Target final : public StopProbe {
 public:
  explicit Target(int32_t pid) : pid_(pid) {
    // Any failure other than ESRCH, such as a kernel without the call, leaves the descriptor unset
    // and the bare pid in use.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
      fd_.reset(static_cast<int>(fd));
    } else if (errno == ESRCH) {
      gone_ = true;
    }
  }

  bool gone_at_open() const { return gone_; }

  bool alive() override {
    if (fd_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return false;  // readable once the process has exited
    }
    // The qualifier selects the free function; unqualified, the name would be this member and call
    // it would recurse.
    return holders::alive(pid_);
  }

  int signal(int sig) override {
    long r = fd_ ? ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) : ::kill(pid_, sig);
    return r == 0 ? 0 : errno;
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }  // resumes after EINTR

 private:
  int32_t pid_;
  Fd fd_;
  bool gone_ = false;
};

}  // namespace

// Takes up to about twice the grace time, once for each signal. A grace of zero skips both waits
// but still probes after each signal.
StopOutcome stop_with(StopProbe& t, std::chrono::milliseconds grace) {
  constexpr auto probe = std::chrono::milliseconds(25);
  if (!t.alive()) return StopOutcome::Gone;
  // Only a refusal ends the sequence here. If the process vanished just before the signal, the
  // next probe reports it as terminated.
  if (t.signal(SIGTERM) == EPERM) return StopOutcome::NotPermitted;
  auto deadline = t.now() + grace;
  while (t.now() < deadline) {
    if (!t.alive()) return StopOutcome::Terminated;
    t.sleep(probe);
  }
  // Catches an exit during the last sleep, so that SIGKILL is not sent and the outcome is not
  // reported as killed.
  if (!t.alive()) return StopOutcome::Terminated;
  (void)t.signal(SIGKILL);
  deadline = t.now() + grace;
  while (t.now() < deadline) {
    if (!t.alive()) return StopOutcome::Killed;
    t.sleep(probe);
  }
  // A process can outlast SIGKILL while it waits uninterruptibly in the kernel; that is the stuck
  // case.
  return t.alive() ? StopOutcome::Stuck : StopOutcome::Killed;
}

StopOutcome stop(int32_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return StopOutcome::Gone;
  Target t(pid);
  if (t.gone_at_open()) return StopOutcome::Gone;
  return stop_with(t, grace);
}

StopOutcome stop(const Holder& holder, std::chrono::milliseconds grace) {
  if (holder.pid <= 0) return StopOutcome::Gone;
  Target t(holder.pid);
  if (t.gone_at_open()) return StopOutcome::Gone;
  // The reference is taken first and the start time checked after, so the process
  // checked is the process signalled.
  if (holder.start_ticks) {
    auto st = read_stat(holder.pid);
    // An unreadable stat counts as gone too, since the process can no longer be shown to be the
    // one scanned.
    if (!st || st->start_ticks != *holder.start_ticks) return StopOutcome::Gone;
  }
  return stop_with(t, grace);
}

}  // namespace zarv_serial::holders
