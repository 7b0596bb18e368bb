// The console fact rules: what one line teaches about the device.
#include <algorithm>
#include <charconv>
#include <limits>

#include "base/utf8.h"
#include "daemon/learn/learner.h"
#include "daemon/learn/numbers.h"
#include "daemon/learn/patterns.h"

namespace zarv_daemon::learn {

namespace {

// Measured in console lines, not in time, so it also works where lines carry no time.
constexpr uint64_t BOOT_GAP_LINES = 1500;
constexpr size_t MAX_TABLES = 32;
constexpr size_t MAX_TABLE_ROWS = 256;
constexpr size_t MAX_PROC_ROWS = 256;
constexpr size_t SOC_MAX = 79;
constexpr size_t EXAMPLE_MAX = 160;

std::string text(std::optional<std::string_view> g) { return g ? std::string(*g) : std::string(); }

bool starts(std::string_view t, std::string_view prefix) { return t.starts_with(prefix); }
bool has(std::string_view t, std::string_view part) { return t.find(part) != std::string_view::npos; }

// The fields of a storage value, separated by ", ".
std::vector<std::string_view> fields(std::string_view v) {
  // The views point into `v`, so the string behind them must not change while they are used. An
  // empty value gives one empty field, not none.
  std::vector<std::string_view> out;
  while (true) {
    size_t at = v.find(", ");
    if (at == std::string_view::npos) {
      out.push_back(v);
      return out;
    }
    out.push_back(v.substr(0, at));
    v.remove_prefix(at + 2);
  }
}

// Runs of white space become one blank, none at the ends.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  // A gap is only noted once something has been written, and its blank is only added before the
  // next character. That drops white space at both ends: "  a  b " becomes "a b".
  bool gap = false;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t at = pos;
    auto c = zarv_base::decode_one(s, pos);
    if (c && zarv_base::is_white_space(*c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    // Copies the original bytes, so a sequence for which decode_one gives no character passes
    // through unchanged.
    out.append(s.substr(at, pos - at));
  }
  return out;
}

// The first white-space separated word, if any.
std::optional<std::string_view> first_word(std::string_view s) {
  s = zarv_base::trim_start(s);
  if (s.empty()) return std::nullopt;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t at = pos;
    auto c = zarv_base::decode_one(s, pos);
    if (c && zarv_base::is_white_space(*c)) return s.substr(0, at);
  }
  return s;
}

// Only a to z change; every other byte, including those of UTF-8 sequences, stays.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// The order matters. The memory wait and the open table look at the line before device_rules does,
// because that call may start either of them, and the line that starts one must not count as its
// first follower.
void Learner::apply_rules(std::string_view t, bool stamped, std::optional<Time> time) {
  const P& p = patterns();
  // 1. Boot markers.
  bool boot = starts(t, "Booting Linux on physical CPU") || starts(t, "Starting kernel");

  // 2. The memory size on one of the two lines after a bare "DRAM:".
  if (memory_wait_ > 0) {
    // A bare "DRAM:" sets 2, so the next line leaves 1 and the one after it 0. If neither is a
    // short line with a size, the earlier memory fact stays.
    --memory_wait_;
    Groups<2> g;
    if (t.size() < 16 && find(p.size, t, g)) {
      facts_.memory = text(g[1]);
      memory_wait_ = 0;
    }
  }

  collect_table(t);
  collect_proc_mtd(t);
  if (device_rules(t, stamped)) boot = true;

  // 6. The init system: systemd wins over procd.
  if (!facts_.init || *facts_.init == "procd") {
    if (has(t, "systemd[1]:"))
      facts_.init = "systemd";
    else if (starts(t, "procd: "))
      facts_.init = "procd";
  }

  count_trouble(t, time);
  // Comes last and runs once per line, even if the line met more than one boot marker.
  if (boot) count_boot(time);
}

void Learner::collect_table(std::string_view t) {
  if (!table_) return;
  Table table = std::move(*table_);
  // A moved-from optional still holds a value, so it must be emptied. The table goes back only
  // while it is unfinished.
  table_.reset();
  Groups<4> g;
  if (find(patterns().mtd_entry, t, g)) {
    uint64_t start = parse_hex(*g[1]);
    auto end = parse_hex_checked(*g[2]);
    // The end is exclusive: 0x20000-0x60000 gives 0x40000. An end that is unreadable or below the
    // start gives size 0 instead of wrapping round.
    uint64_t size = end && *end >= start ? *end - start : 0;
    table.parts.push_back(Partition{std::nullopt, text(g[3]), start, size});
    table.misses = 0;
  } else if (table.misses < UINT8_MAX) {
    ++table.misses;
  }
  // Each row clears the misses, so only four other lines in a row end a table early. With 3 rows
  // expected and 2 read, the fourth miss stores those 2.
  if (table.parts.size() < table.expected && table.misses < 4) {
    table_ = std::move(table);
    return;
  }
  if (table.parts.empty()) return;
  // A known device gets its new rows even when the map is full; only a new device is turned away
  // at the limit.
  auto it = facts_.mtd.find(table.device);
  if (it != facts_.mtd.end())
    it->second = std::move(table.parts);
  else if (facts_.mtd.size() < MAX_TABLES)
    facts_.mtd.emplace(std::move(table.device), std::move(table.parts));
}

void Learner::collect_proc_mtd(std::string_view t) {
  Groups<4> g;
  if (!find(patterns().proc_mtd, t, g)) return;
  // "mtd0" starts a new listing; without the clear, printing the listing twice would store its
  // rows twice.
  if (*g[1] == "mtd0") proc_rows_.clear();
  if (proc_rows_.size() < MAX_PROC_ROWS)
    proc_rows_.push_back(Partition{text(g[1]), text(g[3]), std::nullopt, parse_hex(*g[2])});
  // Published after each row, since nothing marks the end of the listing.
  facts_.proc_mtd = proc_rows_;
}

// The first rule whose condition holds handles the line. True when it marks a boot start.
bool Learner::device_rules(std::string_view t, bool stamped) {
  const P& p = patterns();
  Facts& f = facts_;

  if (has(t, "U-Boot ") && !has(t, "U-Boot SPL")) {  // a
    Groups<3> g;
    // A line that names the boot loader without a readable version still ends here, untried by the
    // later rules.
    if (!find(p.uboot_version, t, g)) return false;
    f.bootloader = "U-Boot " + text(g[1]) + text(g[2]);
    // The warning in rule d comes after this banner, so each boot has to set the flag anew.
    f.default_env = false;
    return true;
  }
  if (has(t, "autoboot")) {  // b
    Groups<3> g;
    if (!find(p.autoboot, t, g)) return false;
    std::optional<uint32_t> delay;
    if (g[2])
      if (auto n = parse_count<uint32_t>(*g[2]); n && *n != 0) delay = n;
    // A count of 0 or none keeps the delay seen before: 3 followed by 0 stays 3.
    if (!delay && f.autoboot) delay = f.autoboot->second;
    f.autoboot = Autoboot{text(g[1]), delay};
    return false;
  }
  if (t.size() >= 10 && starts(t, "bootdelay=")) {  // c
    // Only refines an autoboot prompt already seen. 0 clears the delay, while "-1" is not a count
    // and changes nothing.
    if (f.autoboot)
      if (auto n = parse_count<uint32_t>(zarv_base::trim(t.substr(10))))
        f.autoboot->second = *n == 0 ? std::nullopt : std::optional<uint32_t>(*n);
    return false;
  }
  if (has(t, "bad CRC, using default environment")) {  // d
    f.default_env = true;
    return false;
  }
  if (t.size() >= 5 && starts(t, "DRAM:")) {  // e
    Groups<2> g;
    if (find(p.size, t.substr(5), g))
      f.memory = text(g[1]);
    else
      memory_wait_ = 2;
    return false;
  }
  {  // f
    Groups<3> g;
    if (find(p.sf, t, g)) {
      f.storage["SPI NOR"] = text(g[1]) + ", " + text(g[2]);
      return false;
    }
  }
  {  // g
    Groups<3> g;
    if (find(p.spi_nor, t, g)) {
      // Rule f overwrites, this one only fills a gap, so a boot loader's entry is kept. 16384
      // Kbytes become 16777216 bytes.
      if (!f.storage.contains("SPI NOR")) {
        uint64_t kbytes = parse_count<uint64_t>(*g[2]).value_or(0);
        uint64_t bytes = kbytes > UINT64_MAX / 1024 ? UINT64_MAX : kbytes * 1024;
        f.storage["SPI NOR"] = ascii_upper(*g[1]) + ", " + human_size(bytes);
      }
      return false;
    }
  }
  {  // h
    Groups<3> g;
    if (find(p.nand, t, g)) {
      f.storage["NAND"] = g[1] ? text(g[1]) : text(g[2]);
      return false;
    }
  }
  {  // i
    Groups<4> g;
    if (find(p.emmc_size, t, g)) {
      std::string value = text(g[2]) + ", " + text(g[3]);
      if (auto it = f.storage.find("eMMC"); it != f.storage.end()) {
        // Rule j stores the partition count as the third field; it is carried over when the size
        // line is seen again. The views stay valid because the map entry is replaced only
        // afterwards.
        auto old = fields(it->second);
        if (old.size() >= 3) value += ", " + std::string(old[2]);
      }
      f.storage["eMMC"] = std::move(value);
      return false;
    }
  }
  {  // j
    Groups<3> g;
    if (find(p.emmc_parts, t, g)) {
      if (auto it = f.storage.find("eMMC"); it != f.storage.end()) {
        auto old = fields(it->second);
        std::string value;
        for (size_t i = 0; i < std::min<size_t>(2, old.size()); ++i) {
          if (i) value += ", ";
          value += old[i];
        }
        // Blanks separate the names, so "p1 p2 p3" has two and counts 3. Keeping just the first
        // two fields makes a repeated line replace the count.
        size_t items = static_cast<size_t>(std::count(g[2]->begin(), g[2]->end(), ' ')) + 1;
        value += ", " + std::to_string(items) + " partitions";
        it->second = std::move(value);
      }
      return false;
    }
  }
  {  // k
    Groups<3> g;
    if (find(p.mtd_header, t, g)) {
      uint32_t expected = 256;
      // 0 becomes 1 and 1000 becomes 256; a number too large to read keeps 256.
      if (auto n = parse_count<uint64_t>(*g[1])) expected = static_cast<uint32_t>(std::clamp<uint64_t>(*n, 1, 256));
      table_ = Table{text(g[2]), {}, expected, 0};
      return false;
    }
  }
  {  // l
    Groups<2> g;
    if (find(p.linux_version, t, g)) {
      f.kernel = text(g[1]);
      Groups<2> d;
      if (find(p.build_date, t, d))
        f.kernel_built = collapse_white_space(*d[1]);
      else
        f.kernel_built.reset();
      // Without a kernel timestamp the line may be printed by a command such as one reading
      // /proc/version, so it updates the facts but marks no boot.
      return stamped;
    }
  }
  auto rest = [&](size_t n) { return std::string(zarv_base::trim(t.substr(n))); };
  if (t.size() >= 21 && starts(t, "Kernel command line: ")) {  // m
    f.cmdline = rest(21);
    return false;
  }
  if (t.size() >= 9 && starts(t, "bootargs=")) {  // n
    f.cmdline = rest(9);
    return false;
  }
  if (t.size() >= 15 && starts(t, "Machine model: ")) {  // o
    f.model = rest(15);
    return false;
  }
  if (t.size() >= 7 && starts(t, "Model: ")) {  // p
    f.model = rest(7);
    return false;
  }
  if (t.size() >= 4 && (starts(t, "CPU:") || starts(t, "SoC:"))) {  // q
    std::string v = rest(4);
    // Skips values that name no chip, such as the "0 PID: 1" left from "CPU: 0 PID: 1". The empty
    // test must come first, as v[0] is read after it.
    bool odd = v.empty() || v.starts_with("All ") || (v[0] >= '0' && v[0] <= '9') || v.size() > SOC_MAX;
    if (!odd) f.soc = std::move(v);
    return false;
  }
  {  // r
    Groups<2> g;
    if (find(p.welcome, t, g)) {
      f.os = text(g[1]);
      if (t.ends_with('!')) f.init = "systemd";
      return false;
    }
  }
  {  // s
    Groups<2> g;
    if (find(p.openwrt, t, g)) {
      f.os = text(g[1]);
      return false;
    }
  }
  {  // t
    Groups<3> g;
    if (find(p.os_release, t, g)) {
      f.os = g[1] ? text(g[1]) : text(g[2]);
      return false;
    }
  }
  if (t.size() >= 9 && starts(t, "BusyBox v")) {  // u
    if (auto w = first_word(t.substr(9)))
      f.busybox = "BusyBox " + std::string(*w);
    else
      f.busybox.reset();
  }
  return false;
}

void Learner::count_trouble(std::string_view t, std::optional<Time> time) {
  auto kind = first_trouble(t);
  if (!kind) return;
  Trouble& tr = facts_.trouble[std::string(TROUBLE_LABELS[*kind])];
  // Stops at the maximum instead of wrapping to 0. The example is from the latest line, while the
  // last known time survives a line without one.
  if (tr.count < UINT32_MAX) ++tr.count;
  tr.example = clip(t, EXAMPLE_MAX);
  if (time) tr.last = time;
}

void Learner::count_boot(std::optional<Time> time) {
  uint64_t now = facts_.lines;
  bool again = boot_line_ && now >= *boot_line_ && now - *boot_line_ <= BOOT_GAP_LINES;
  if (!again && facts_.boots < UINT32_MAX) ++facts_.boots;
  boot_line_ = now;
  if (time) facts_.last_boot = time;
}

}  // namespace zarv_daemon::learn
