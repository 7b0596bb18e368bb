#pragma once
// What the daemon learned about the device behind one port from its console output. The
// learner is its only writer; the skills service works on copies (a Facts holds no
// references). The member order is the stored order of learned.json and matters.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/record.h"

namespace zarv_daemon::learn {

// A time in learned facts: nanoseconds since the UNIX epoch, from the recording's index.
using Time = int64_t;

// One flash partition: a row of /proc/mtd (with `id`, without `start`) or an entry of a
// partition table the kernel printed at boot (with `start`, without `id`).
struct Partition {
  std::optional<std::string> id;
  std::string name;
  std::optional<uint64_t> start;
  uint64_t size = 0;
  ZARV_RECORD_MEMBERS(Partition)
};

// One kind of trouble.
struct Trouble {
  uint32_t count = 0;
  std::string example;  // the latest such line, clipped to 160 characters
  std::optional<Time> last;
  ZARV_RECORD_MEMBERS(Trouble)
};

// How chatty the console is over the learner's window of recent lines.
struct Chatter {
  uint32_t per_minute = 0;
  std::vector<std::string> sources;  // at most 3, most frequent first
  std::vector<std::string> repeats;  // at most 3, most frequent first
  std::optional<Time> as_of;
  ZARV_RECORD_MEMBERS(Chatter)
};

// The autoboot prompt phrase as printed, and its delay in seconds when known.
using Autoboot = std::pair<std::string, std::optional<uint32_t>>;

struct Facts {
  std::optional<std::string> bootloader;
  std::optional<Autoboot> autoboot;
  bool default_env = false;
  std::optional<std::string> kernel;
  std::optional<std::string> kernel_built;
  std::optional<std::string> cmdline;
  std::optional<std::string> model;
  std::optional<std::string> soc;
  std::optional<std::string> memory;
  std::map<std::string, std::string> storage;  // "SPI NOR", "NAND", "eMMC"
  std::optional<std::string> os;
  std::optional<std::string> os_issue;
  std::optional<std::string> init;
  std::optional<std::string> busybox;
  std::optional<std::string> hostname;
  std::optional<std::string> login_prompt;
  bool password_prompt = false;
  std::optional<std::string> shell_prompt;
  std::optional<std::string> uboot_prompt;
  std::map<std::string, std::vector<Partition>> mtd;  // boot-time tables by MTD device
  std::vector<Partition> proc_mtd;
  uint32_t boots = 0;
  std::optional<Time> last_boot;
  std::map<std::string, Trouble> trouble;  // by label
  uint64_t lines = 0;
  bool history_limited = false;
  std::optional<Chatter> chatter;

  // The members that say which device this is, joined by U+001F: a published skill whose
  // stored digest differs from the current one is outdated. Boots, trouble, chatter and
  // counters are left out on purpose.
  std::string digest() const;
  // Something that identifies the device has been seen (a boot loader, a kernel, a prompt,
  // storage ...); counters and chatter alone do not count.
  bool learned() const;

  ZARV_RECORD_MEMBERS(Facts)
};

inline constexpr char DIGEST_SEPARATOR = '\x1f';

// A byte count as people read it: "512 B", "16 MiB", "1536 KiB", "976.6 KiB".
std::string human_size(uint64_t n);

// The text whole when it has at most `max` characters, else its first `max` characters and "…".
std::string clip(std::string_view text, size_t max);

}  // namespace zarv_daemon::learn
