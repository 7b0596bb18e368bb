/*
 * Compiles the fixed console expressions and runs them against single lines. The constructor
 * translates and compiles each member, fills the trouble set in table order and ends the process
 * if any expression is rejected, so a caller of the shared object never meets a half-built one.
 * Matches come back as views into the caller's text, or as an index that the pattern table and the
 * label table share.
 */
#include "daemon/learn/patterns.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/regex.h"

namespace zarv_daemon::learn {

// Entry i names pattern i of TROUBLE_PATTERNS, so both tables must be reordered together. The text
// is also the key under which the facts count the trouble. A missing entry would still compile and
// leave an empty label.
const std::array<std::string_view, TROUBLE_KINDS> TROUBLE_LABELS = {
    "kernel panic", "kernel oops", "kernel BUG", "lockup or stall", "out of memory",
    "segfault",     "filesystem error", "I/O error", "bad image",  "watchdog reset",
};

namespace {

// Order is priority: "BUG: soft lockup" matches entries 2 and 3 and counts only as 2, "kernel
// BUG".
constexpr std::array<std::string_view, TROUBLE_KINDS> TROUBLE_PATTERNS = {
    R"re(Kernel panic - not syncing)re",
    R"re(Internal error: Oops|^Oops[:\[]|Unable to handle kernel)re",
    R"re(^BUG: |kernel BUG at)re",
    R"re((soft|hard) lockup|self-detected stall|detected stalls? on CPU)re",
    R"re(Out of memory: Kill|invoked oom-killer)re",
    R"re(segfault at [0-9a-f]+)re",
    R"re(EXT4-fs error|UBIFS error|UBI error|SQUASHFS error|jffs2: .*CRC|F2FS-fs .*[Ee]rror)re",
    R"re(I/O error, dev|Buffer I/O error)re",
    R"re(Bad Data CRC|Bad Magic Number|Wrong Image Format|Verifying Hash Integrity \.\.\. .*(error|fail)|ERROR: can't get kernel image)re",
    R"re((?i)\bwatchdog\b.*\b(reset|bite|bark)\b)re",
};

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

re2::RE2::Options options() {
  re2::RE2::Options o;
  // RE2 would otherwise log a compile error itself; the constructor reads the error text and
  // reports it through broken().
  o.set_log_errors(false);
  return o;
}

}  // namespace

// Each member compiles the translated pattern (Unicode \d \s \w); checked once below.
#define ZARV_PATTERN(name, text) name(zarv_base::translate_pattern(text), options())

// The rules read groups by position, so a new capturing group in front of an existing one shifts
// what they store. Use (?:...) for grouping alone.
P::P()
    : ZARV_PATTERN(prompt,
                   R"re(^(\(\S+\)\s*)?(\S+@[\w.-]+(:\S*)?\s?[#$]|\[[^\]]*@[^\]]*\]\s?[#$]|[A-Za-z][\w.-]*\s?[#>]|=>|[\w.-]+ login:|login:|[Pp]assword:|[~/]\S*\s?[#$]|[#$])( |$))re"),
      ZARV_PATTERN(uboot_version, R"re(U-Boot (\d{4}\.\d{2}\S*)( \([^)]*\))?)re"),
      ZARV_PATTERN(autoboot,
                   R"re((?i)(hit any key to stop autoboot|press \S+ to (?:stop|abort) autoboot|hit '[^']+' to stop autoboot|autoboot in \d+ seconds)\D*(\d+)?)re"),
      ZARV_PATTERN(linux_version, R"re(^Linux version (\S+))re"),
      ZARV_PATTERN(build_date,
                   R"re(((?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) \w{3} +\d{1,2} \d\d:\d\d:\d\d(?: \w+)? \d{4})\s*$)re"),
      ZARV_PATTERN(welcome, R"re(^Welcome to (.+?)!?\s*$)re"),
      ZARV_PATTERN(openwrt, R"re(^\s*((?:OpenWrt|prplOS|LEDE) [\w.+-]+(?:, r\S+)?)\s*$)re"),
      ZARV_PATTERN(os_release, R"re(^(?:PRETTY_NAME="([^"]+)"|DISTRIB_DESCRIPTION='([^']+)')\s*$)re"),
      ZARV_PATTERN(getty, R"re(^(\S.*\S) ([\w.-]+) (tty\w+)\s*$)re"),
      ZARV_PATTERN(size, R"re((\d+(?:\.\d+)? [KMGT]iB))re"),
      ZARV_PATTERN(sf, R"re(^SF: Detected (\S+) .*total (\d+(?:\.\d+)? [KMG]iB))re"),
      ZARV_PATTERN(nand, R"re(^(?:NAND:\s+(\d+(?:\.\d+)? [KMG]iB)|nand: (\S.*\d+ ?MiB.*))$)re"),
      ZARV_PATTERN(spi_nor, R"re(^spi-nor spi\d+\.\d+: (\S+) \((\d+) Kbytes\))re"),
      ZARV_PATTERN(emmc_size, R"re(^(mmcblk\d+): mmc\d+:[0-9a-fA-F]+ (\S+) (\d+(?:\.\d+)? [KMGT]iB))re"),
      ZARV_PATTERN(emmc_parts, R"re(^\s*(mmcblk\d+): (p\d+(?: p\d+)*)\s*$)re"),
      ZARV_PATTERN(mtd_header, R"re(^Creating (\d+) MTD partitions on "([^"]+)")re"),
      ZARV_PATTERN(mtd_entry, R"re(^0x([0-9a-fA-F]+)-0x([0-9a-fA-F]+) : "([^"]{1,48})")re"),
      ZARV_PATTERN(proc_mtd, R"re(^(mtd\d+): ([0-9a-fA-F]{8}) [0-9a-fA-F]{8} "([^"]{1,48})"\s*$)re"),
      ZARV_PATTERN(syslog, R"re(^[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ ([A-Za-z][\w.-]*))re"),
      ZARV_PATTERN(timestamp, R"re(^\[\s*\d+\.\d+\]\s?)re"),
      trouble(options(), re2::RE2::UNANCHORED),
      ZARV_PATTERN(name_run, R"re(^[\pL\pN._-]+)re") {
  // A new member must be added here by hand, or a pattern that fails to compile goes unnoticed and
  // simply does not match.
  const re2::RE2* all[] = {&prompt,  &uboot_version, &autoboot, &linux_version, &build_date, &welcome,
                           &openwrt, &os_release,    &getty,    &size,          &sf,         &nand,
                           &spi_nor, &emmc_size,     &emmc_parts, &mtd_header,  &mtd_entry,  &proc_mtd,
                           &syslog,  &timestamp,     &name_run};
  for (const re2::RE2* re : all)
    if (!re->ok()) broken("static regex", re->pattern() + ": " + re->error());
  // Add numbers the patterns from 0 in the order they are added, which is what makes a hit a table
  // index.
  for (std::string_view p : TROUBLE_PATTERNS) {
    std::string error;
    if (trouble.Add(zarv_base::translate_pattern(p), &error) < 0) broken("static regex set", error);
  }
  // The set accepts no pattern after Compile and cannot match before it.
  if (!trouble.Compile()) broken("static regex set", "compiling the set");
}

#undef ZARV_PATTERN

const P& patterns() {
  // The first call constructs the object, and threads that arrive meanwhile wait for it.
  static const P p;
  return p;
}

bool find(const re2::RE2& re, std::string_view text, std::optional<std::string_view>* groups, size_t n) {
  // RE2 refuses to fill more groups than the pattern has.
  size_t have = std::min(n, static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  // The groups point into `text` and last only as long as its bytes do. When nothing matches, the
  // caller's groups are left as they were.
  std::vector<re2::StringPiece> subs(have);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, subs.data(),
                static_cast<int>(have)))
    return false;
  // A null data pointer marks a group that took no part; a group that matched nothing is present
  // but empty. Asking for 4 groups of a two-group pattern gives have = 3, and groups[3] is reset.
  for (size_t i = 0; i < n; ++i) {
    if (i < have && subs[i].data())
      groups[i] = std::string_view(subs[i].data(), subs[i].size());
    else
      groups[i].reset();
  }
  return true;
}

std::optional<size_t> first_trouble(std::string_view text) {
  std::vector<int> hits;
  if (!patterns().trouble.Match(re2::StringPiece(text.data(), text.size()), &hits) || hits.empty())
    return std::nullopt;
  // The order of the hits is not relied on: {7, 6} gives 6.
  int first = hits[0];
  for (int h : hits) first = std::min(first, h);
  return static_cast<size_t>(first);
}

}  // namespace zarv_daemon::learn
