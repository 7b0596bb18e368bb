#pragma once
// Processes that hold a serial device open, found through /proc, and stopping one of them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarv_serial::holders {

// One process holding one device path.
struct Holder {
  int32_t pid = 0;
  int32_t ppid = 0;          // 0 when the process's status cannot be read
  uint32_t uid = 0xFFFFFFFF;  // effective user id; all bits set when unknown
  std::string name;
  std::optional<std::string> command;  // arguments joined by single spaces
  std::string path;                    // the device path
  std::vector<int32_t> fds;            // its descriptors on that path, ascending
  std::optional<uint64_t> started;     // start time, seconds since the UNIX epoch
  // Start time in clock ticks since boot, as /proc reports it: tells this process apart
  // from a later one that reuses its pid.
  std::optional<uint64_t> start_ticks;

  bool operator==(const Holder&) const = default;
};

struct Scan {
  std::vector<Holder> holders;  // by path (bytes), then pid
  uint32_t denied = 0;          // processes whose descriptors could not be read (permission)
};

enum class StopOutcome { Terminated, Killed, Stuck, Gone, NotPermitted };

// "terminated", "killed", "stuck", "gone", "not_permitted".
std::string_view outcome_text(StopOutcome outcome);

// A predicate on device paths; may be called from several threads at once.
using Filter = std::function<bool(std::string_view path)>;

// Which device a character device file is: its device number, and the file system the file
// lives on (for a pseudo-terminal, the devpts instance that numbers it).
struct Device {
  uint64_t rdev = 0;
  uint64_t fs = 0;
  bool operator==(const Device&) const = default;
};

// Whether two files are the same device: the same device number, and for a pseudo-terminal
// slave also the same devpts instance, since every instance (a container's, any tool's own)
// numbers its terminals from 0. A device reached through nodes on other file systems (a
// container's own /dev) is still one device.
bool same_device(const Device& a, const Device& b);
// The device behind a path (links followed), when it is a character device.
std::optional<Device> device_of(const std::string& path);

// Whether the descriptor of a path the filter took is really the device the path names to
// this process: the same path text can name another namespace's device. Called from several
// threads at once; empty takes every descriptor.
using Check = std::function<bool(std::string_view path, const Device& device)>;

// Every process but this one, split over at most 16 threads. Never fails: unreadable
// processes are skipped, or counted in `denied` when permission was refused. Blocking.
Scan scan(const Filter& filter, const Check& check = {});
// The work of one thread: the given process ids in order.
Scan scan_pids(std::span<const int32_t> pids, const Filter& filter, const Check& check = {});

// How `scan` splits `ids` process ids over `threads` threads: the chunk size (at least 1)
// and the number of threads that run.
struct Plan {
  size_t chunk = 1;
  size_t threads = 0;
};
Plan plan(size_t ids, size_t threads);
// Online processors, at most 16; 4 when unknown.
size_t scan_threads();

// Listings and `unstick` consider the nodes discovery lists (`scan_nodes`), never /dev/tty,
// virtual consoles or other terminals.

// The serial device nodes discovery listed, compared after resolving links: a process
// holding the pseudo-terminal behind a linked node holds that node.
class NodePaths {
 public:
  explicit NodePaths(const std::vector<std::string>& listed);
  // Whether a path as the kernel reports it for a descriptor is one of the listed nodes.
  bool operator()(std::string_view kernel_path) const;
  // Whether a descriptor whose path is one of the listed nodes is that node's device: a
  // process of another mount namespace reports its own node under the same path.
  bool same(std::string_view kernel_path, const Device& device) const;
  // The listed path (the first given) for a kernel path, or the kernel path itself.
  std::string listed(std::string_view kernel_path) const;

 private:
  struct Node {
    std::string listed;
    std::optional<Device> device;  // none when the node cannot be looked at: nobody holds it
  };
  std::map<std::string, Node, std::less<>> resolved_;  // kernel path → the listed node
};

// Holders of the given listed nodes, each reported under its listed path.
Scan scan_nodes(const std::vector<std::string>& listed);

// A USB serial node ("ttyUSB…", "ttyACM…" directly under the dev root) that discovery does
// not list, as the kernel names it for a descriptor: a node removed while held reads
// "<path> (deleted)". Gives the node's path, without that suffix.
std::optional<std::string> unlisted_node(std::string_view kernel_path, std::string_view dev_root);
// Whether a descriptor named as such a node is this machine's node: a node still in place
// must be the same device; one that is gone can no longer be compared, and is taken as
// named unless it is a pseudo-terminal.
bool unlisted_same(std::string_view kernel_path, const Device& device);

// Holders of the listed nodes (under their listed paths) and of unlisted USB serial nodes
// (under the node's path): a process can keep an unplugged adapter's node open.
Scan scan_serial(const std::vector<std::string>& listed, std::string_view dev_root);

// Command line of a process (arguments joined by single spaces), or nothing.
std::optional<std::string> command_line(int32_t pid);

// Whether the process exists and is not a zombie.
bool alive(int32_t pid);

// SIGTERM, probes every 25 ms for `grace`, then SIGKILL and the same again.
StopOutcome stop(int32_t pid, std::chrono::milliseconds grace);
// The same for a holder found by a scan; a process that no longer has the holder's start
// time (its pid was reused) is "gone" and is not signalled.
StopOutcome stop(const Holder& holder, std::chrono::milliseconds grace);

// What `stop` needs of a process and of time; the real one uses a pidfd and the clock.
class StopProbe {
 public:
  virtual ~StopProbe() = default;
  virtual bool alive() = 0;
  // 0, or the errno of a failed signal.
  virtual int signal(int sig) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The stop sequence itself.
StopOutcome stop_with(StopProbe& probe, std::chrono::milliseconds grace);

// Bytes of a fixed-size character array up to its first zero byte, as lossy UTF-8.
std::string c_chars(std::span<const char> bytes);

}  // namespace zarv_serial::holders
