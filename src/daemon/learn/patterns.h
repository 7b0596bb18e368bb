#pragma once
// The fixed expressions that read console lines, compiled once per process on first use and
// shared read-only by every learner on every thread.
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include <re2/re2.h>
#include <re2/set.h>

namespace zarv_daemon::learn {

inline constexpr size_t TROUBLE_KINDS = 10;
// The trouble labels, in the order that decides which one a line counts as.
extern const std::array<std::string_view, TROUBLE_KINDS> TROUBLE_LABELS;

struct P {
  re2::RE2 prompt;
  re2::RE2 uboot_version;
  re2::RE2 autoboot;
  re2::RE2 linux_version;
  re2::RE2 build_date;
  re2::RE2 welcome;
  re2::RE2 openwrt;
  re2::RE2 os_release;
  re2::RE2 getty;
  re2::RE2 size;
  re2::RE2 sf;
  re2::RE2 nand;
  re2::RE2 spi_nor;
  re2::RE2 emmc_size;
  re2::RE2 emmc_parts;
  re2::RE2 mtd_header;
  re2::RE2 mtd_entry;
  re2::RE2 proc_mtd;
  re2::RE2 syslog;
  re2::RE2 timestamp;
  re2::RE2::Set trouble;
  // A run of letters, numbers, "-", "." and "_" at the start of a text (host names and the
  // names in front of a boot loader's ">").
  re2::RE2 name_run;

  P();
};

// The shared patterns; a pattern that does not compile stops the process ("static regex").
const P& patterns();

// Up to N groups of the first match of `re` in `text` (group 0 is the whole match); a group
// that took no part is nullopt. False when nothing matches.
template <size_t N>
using Groups = std::array<std::optional<std::string_view>, N>;

bool find(const re2::RE2& re, std::string_view text, std::optional<std::string_view>* groups, size_t n);

template <size_t N>
bool find(const re2::RE2& re, std::string_view text, Groups<N>& groups) {
  return find(re, text, groups.data(), N);
}

// The first trouble kind (by table order) whose pattern occurs in the text.
std::optional<size_t> first_trouble(std::string_view text);

}  // namespace zarv_daemon::learn
