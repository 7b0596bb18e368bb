// The learned facts record: its digest, the stored JSON form and the size text.
#include "skills/facts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "proto/json.h"

namespace {

using zarv_daemon::learn::Facts;
using zarv_daemon::learn::Partition;

// Checks the learned facts record: the digest that tells whether a skill is outdated, the JSON
// form, and the helpers that format sizes and clip text. This helper joins items with the 0x1f
// separator, so an expected digest can be written as a list. The digest tests fill a Facts,
// compare its digest, then change members to see which of them count. The JSON test sends a record
// through to_json, parse_value and from_json and expects an equal one.
std::string us(std::initializer_list<std::string_view> items) {
  std::string out;
  bool first = true;
  for (auto i : items) {
    if (!first) out += '\x1f';
    first = false;
    out += i;
  }
  return out;
}

// Eleven separators mean twelve empty items. The filled record below gives fifteen, having two
// storage entries and one mtd entry.
TEST(FactsDigest, FreshFactsAreElevenSeparators) { EXPECT_EQ(Facts{}.digest(), std::string(11, '\x1f')); }

TEST(FactsDigest, ItemsInOrder) {
  Facts f;
  f.bootloader = "U-Boot 2024.01";
  f.kernel = "6.1.0";
  f.cmdline = "console=ttyS0";
  f.model = "Board";
  f.soc = "SoC";
  f.memory = "512 MiB";
  f.os_issue = "Debian GNU/Linux 12";
  f.login_prompt = "gw login:";
  f.shell_prompt = "root@gw:~#";
  f.uboot_prompt = "=>";
  f.autoboot = {"Hit any key to stop autoboot", 3};
  // Inserted before NAND but expected after it: storage entries come out in key order.
  f.storage["SPI NOR"] = "w25q128, 16 MiB";
  f.storage["NAND"] = "128 MiB";
  // Only the partition names reach the digest; the numbers and the "mtd0" labels do not.
  f.mtd["spi0.0"] = {Partition{std::nullopt, "u-boot", 0, 1}, Partition{std::nullopt, "rootfs", 1, 2}};
  f.proc_mtd = {Partition{"mtd0", "u-boot", std::nullopt, 1}, Partition{"mtd1", "rootfs", std::nullopt, 2}};
  EXPECT_EQ(f.digest(), us({"U-Boot 2024.01", "6.1.0", "console=ttyS0", "Board", "SoC", "512 MiB",
                            "Debian GNU/Linux 12", "gw login:", "root@gw:~#", "=>",
                            "Hit any key to stop autobootSome(3)", "NAND=128 MiB", "SPI NOR=w25q128, 16 MiB",
                            "spi0.0:u-boot,rootfs", "u-boot,rootfs"}));

  // The os wins over the issue line; an autoboot without delay says None.
  f.os = "OpenWrt 23.05";
  f.autoboot->second.reset();
  std::string d = f.digest();
  EXPECT_NE(d.find("\x1fOpenWrt 23.05\x1f"), std::string::npos);
  EXPECT_NE(d.find("\x1fHit any key to stop autobootNone\x1f"), std::string::npos);
}

TEST(FactsDigest, CountersNeverMakeASkillOutdated) {
  Facts f;
  f.kernel = "6.1.0";
  std::string before = f.digest();
  f.boots = 7;
  f.lines = 1000;
  f.trouble["kernel panic"].count = 2;
  f.chatter = zarv_daemon::learn::Chatter{30, {"kernel"}, {}, 5};
  f.hostname = "gw";
  f.history_limited = true;
  EXPECT_EQ(f.digest(), before);
  // Without this change a digest that ignored everything would pass too.
  f.kernel = "6.1.1";
  EXPECT_NE(f.digest(), before);
}

// A size takes the largest unit that divides it evenly, else one decimal. 1572864 is 1.5 MiB but
// exactly 1536 KiB, so it stays in KiB; 3221225473 is one byte over 3 GiB, hence "3.0" and not
// "3".
TEST(HumanSize, Table) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {1'000'000, "976.6 KiB"},
      {1'572'864, "1536 KiB"},
      {16'777'216, "16 MiB"},
      {1'610'612'736, "1536 MiB"},
      {3'221'225'473, "3.0 GiB"},
      {UINT64_MAX, "17179869184.0 GiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(zarv_daemon::learn::human_size(c.n), c.text) << c.n;
}

TEST(Clip, CutsAfterCharactersNotBytes) {
  using zarv_daemon::learn::clip;
  std::string sixty(60, 'x');
  EXPECT_EQ(clip(sixty, 60), sixty);
  // The ellipsis comes on top of the limit, so the result has 61 characters.
  EXPECT_EQ(clip(sixty + "y", 60), sixty + "…");
  // Each letter takes two bytes, so a limit counted in bytes would keep only the first.
  EXPECT_EQ(clip("äöü", 2), "äö…");
  EXPECT_EQ(clip("", 0), "");
}

TEST(FactsJson, RoundTripKeepsEveryMember) {
  Facts f;
  f.autoboot = {"Hit any key", std::nullopt};
  f.last_boot = -5;
  f.trouble["segfault"] = {3, "sh[1]: segfault at 0", 42};
  f.chatter = zarv_daemon::learn::Chatter{25, {"kernel"}, {"x"}, std::nullopt};
  f.proc_mtd = {Partition{"mtd0", "a", std::nullopt, 16}};
  std::string text = f.to_json();
  EXPECT_TRUE(text.starts_with("{\"bootloader\":null,\"autoboot\":[\"Hit any key\",null],\"default_env\":false,"))
      << text;
  auto back = Facts::from_json(*zarv_proto::json::parse_value(text));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, f);
}

}  // namespace
