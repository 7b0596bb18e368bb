// What console lines teach: the boot loader, kernel, system, storage, partition tables,
// trouble and boots, fed one line at a time the way the learner reads a recording.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/learn/learner.h"

namespace {

using zarv_daemon::learn::Facts;
using zarv_daemon::learn::Learner;
using zarv_daemon::learn::Partition;

// Feeds one recording to a fresh learner, so nothing carries over between two calls and the order
// within the list is the only order that counts. The lines carry no time; a test that needs times
// drives a Learner itself.
Facts learn(const std::vector<std::string>& lines) {
  Learner l;
  for (const std::string& s : lines) l.line(s, std::nullopt);
  return l.facts();
}

TEST(FactRules, BootLoader) {
  // The SPL stage prints a banner of its own before the real one. It is neither the boot loader
  // nor a boot, or each power-up would count twice.
  Facts f = learn({"U-Boot SPL 2023.04 (Jan 01 2024 - 12:00:00 +0000)"});
  EXPECT_FALSE(f.bootloader);
  EXPECT_EQ(f.boots, 0u);

  // The warning stands before the U-Boot banner, so it does not belong to the boot that banner
  // starts, and default_env ends false. The same warning after the banner, as in the next
  // recording, sets it.
  f = learn({"*** Warning - bad CRC, using default environment",
             "U-Boot SPL 2023.04 (Jan 01 2024 - 12:00:00 +0000)",
             "U-Boot 2023.04 (Jan 01 2024 - 12:00:00 +0000)"});
  EXPECT_EQ(f.bootloader, "U-Boot 2023.04 (Jan 01 2024 - 12:00:00 +0000)");
  EXPECT_FALSE(f.default_env);
  EXPECT_EQ(f.boots, 1u);

  f = learn({"U-Boot 2024.01-rc1", "*** Warning - bad CRC, using default environment"});
  EXPECT_EQ(f.bootloader, "U-Boot 2024.01-rc1");
  EXPECT_TRUE(f.default_env);
}

TEST(FactRules, Autoboot) {
  // An outer nullopt means that no prompt was learned, an inner one that the prompt is known
  // without its seconds. The countdown's later 0 does not replace the 3, while a bootdelay line
  // corrects a known prompt: 5 sets the seconds, 0 clears them, -1 leaves them, and without a
  // prompt it teaches nothing.
  struct Case {
    std::vector<std::string> lines;
    std::optional<zarv_daemon::learn::Autoboot> want;
  } cases[] = {
      {{"Hit any key to stop autoboot:  3"}, zarv_daemon::learn::Autoboot{"Hit any key to stop autoboot", 3}},
      {{"Hit any key to stop autoboot:  3", "Hit any key to stop autoboot:  0"},
       zarv_daemon::learn::Autoboot{"Hit any key to stop autoboot", 3}},
      {{"Hit any key to stop autoboot:  3", "bootdelay=0"},
       zarv_daemon::learn::Autoboot{"Hit any key to stop autoboot", std::nullopt}},
      {{"Hit any key to stop autoboot:  3", "bootdelay=-1"},
       zarv_daemon::learn::Autoboot{"Hit any key to stop autoboot", 3}},
      {{"Hit any key to stop autoboot:  3", "bootdelay= 5 "},
       zarv_daemon::learn::Autoboot{"Hit any key to stop autoboot", 5}},
      {{"bootdelay=2"}, std::nullopt},
      {{"Normal autoboot in 2 seconds"}, zarv_daemon::learn::Autoboot{"autoboot in 2 seconds", std::nullopt}},
      {{"Autoboot in 2 seconds"}, std::nullopt},  // the word is compared byte for byte
      {{"Press SPACE to abort autoboot in 2 seconds"}, zarv_daemon::learn::Autoboot{"Press SPACE to abort autoboot", 2}},
  };
  // The last line names the failing case because several cases share their first line.
  for (const Case& c : cases) EXPECT_EQ(learn(c.lines).autoboot, c.want) << c.lines.back();
}

TEST(FactRules, MemoryAfterABareDramLine) {
  EXPECT_EQ(learn({"DRAM:  512 MiB"}).memory, "512 MiB");
  // The size may be printed apart from its label. It is accepted on the first or second line after
  // a bare DRAM line; in the last of these recordings "a" and "b" use up both, so 1 GiB comes too
  // late.
  EXPECT_EQ(learn({"DRAM:   ", "512 MiB"}).memory, "512 MiB");
  EXPECT_EQ(learn({"DRAM:   ", "something", "1 GiB"}).memory, "1 GiB");
  EXPECT_FALSE(learn({"DRAM:   ", "a", "b", "1 GiB"}).memory);
  // Only short lines: a long line mentioning a size is not the memory size.
  EXPECT_FALSE(learn({"DRAM:", "Loading 512 MiB from somewhere"}).memory);
}

TEST(FactRules, PartitionTables) {
  // The announced count decides when the table is complete: with 4 here, the fourth entry stores
  // it and no closing line is needed. The quoted device name becomes the key in mtd.
  const std::string header = "Creating 4 MTD partitions on \"spi0.0\":";
  std::vector<std::string> entries = {
      "0x000000000000-0x000000040000 : \"u-boot\"", "0x000000040000-0x000000050000 : \"env\"",
      "0x000000050000-0x000000400000 : \"kernel\"", "0x000000400000-0x000001000000 : \"rootfs\""};
  std::vector<std::string> lines = {header};
  lines.insert(lines.end(), entries.begin(), entries.end());
  Facts f = learn(lines);
  ASSERT_EQ(f.mtd.size(), 1u);
  const auto& parts = f.mtd.at("spi0.0");
  ASSERT_EQ(parts.size(), 4u);
  // The second number of an entry is its end, not its size: 0x40000 - 0 = 262144 here, and
  // 0x1000000 - 0x400000 = 0xc00000 for rootfs. These boot lines give no mtd number, so the first
  // field stays empty.
  EXPECT_EQ(parts[0], (Partition{std::nullopt, "u-boot", 0, 262144}));
  EXPECT_EQ(parts[3].start, 0x400000u);
  EXPECT_EQ(parts[3].size, 0xc00000u);

  // Three entries of four: stored after the fourth following line that is not an entry.
  std::vector<std::string> short_table = {header, entries[0], entries[1], entries[2], "a", "b", "c"};
  // Three other lines have followed the entries, so the table is still pending and must not show
  // in the facts.
  EXPECT_TRUE(learn(short_table).mtd.empty());
  short_table.push_back("d");
  EXPECT_EQ(learn(short_table).mtd.at("spi0.0").size(), 3u);

  // A header announcing none expects one; a new header discards the unfinished table.
  EXPECT_EQ(learn({"Creating 0 MTD partitions on \"x\":", entries[0]}).mtd.at("x").size(), 1u);
  // The second header arrives after one entry of four. The entry that follows it counts for "y"
  // alone, which is complete with one.
  Facts two = learn({header, entries[0], "Creating 1 MTD partitions on \"y\":", entries[1]});
  EXPECT_FALSE(two.mtd.contains("spi0.0"));
  EXPECT_EQ(two.mtd.at("y").size(), 1u);
  EXPECT_EQ(two.mtd.at("y")[0].name, "env");

  // The end before the start gives size 0.
  EXPECT_EQ(learn({"Creating 1 MTD partitions on \"z\":", "0x10-0x8 : \"odd\""}).mtd.at("z")[0].size, 0u);
}

TEST(FactRules, AtMost32PartitionTables) {
  std::vector<std::string> lines;
  // Each header announces one entry and gets it, so every table is complete at once and 40
  // different devices compete for 32 places.
  for (int i = 0; i < 40; ++i) {
    lines.push_back("Creating 1 MTD partitions on \"dev" + std::to_string(100 + i) + "\":");
    lines.push_back("0x0-0x10 : \"p\"");
  }
  Facts f = learn(lines);
  EXPECT_EQ(f.mtd.size(), 32u);
  // A table of a known device is still replaced.
  lines.push_back("Creating 1 MTD partitions on \"dev100\":");
  lines.push_back("0x0-0x20 : \"q\"");
  EXPECT_EQ(learn(lines).mtd.at("dev100")[0].name, "q");
}

TEST(FactRules, ProcMtdKeepsTheLatestListing) {
  // The second mtd0 line begins a new listing, so two partitions remain instead of four and both
  // carry the later names.
  Facts f = learn({"mtd0: 00040000 00010000 \"u-boot\"", "mtd1: 00fc0000 00010000 \"rootfs\"",
                   "mtd0: 00040000 00010000 \"boot\"", "mtd1: 00fc0000 00010000 \"root\""});
  ASSERT_EQ(f.proc_mtd.size(), 2u);
  // A /proc/mtd line holds size, erase size and name but no offset. The start therefore stays
  // empty, and 0x40000 is the size itself, not an end address.
  EXPECT_EQ(f.proc_mtd[0], (Partition{"mtd0", "boot", std::nullopt, 0x40000}));
  EXPECT_EQ(f.proc_mtd[1].name, "root");
  // A name of 49 characters is over the limit, and the whole entry is dropped, not shortened.
  std::string long_name(49, 'n');
  EXPECT_TRUE(learn({"mtd0: 00040000 00010000 \"" + long_name + "\""}).proc_mtd.empty());

  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("mtd" + std::to_string(i) + ": 00001000 00001000 \"p\"");
  EXPECT_EQ(learn(many).proc_mtd.size(), 256u);
}

TEST(FactRules, Storage) {
  const std::string sf = "SF: Detected w25q128 with page size 256 Bytes, erase size 4 KiB, total 16 MiB";
  const std::string nor = "spi-nor spi0.0: w25q128 (16384 Kbytes)";
  EXPECT_EQ(learn({sf}).storage.at("SPI NOR"), "w25q128, 16 MiB");
  // The boot loader's line came first and keeps its place when the kernel names another chip.
  EXPECT_EQ(learn({sf, "spi-nor spi0.0: mx25l (8192 Kbytes)"}).storage.at("SPI NOR"), "w25q128, 16 MiB");
  // The kernel prints the chip in lower case and the size in Kbytes. The name is put in capitals
  // and 16384 / 1024 gives 16 MiB; 1000 is no whole number of MiB, so the next case stays in KiB.
  EXPECT_EQ(learn({nor}).storage.at("SPI NOR"), "W25Q128, 16 MiB");
  EXPECT_EQ(learn({"spi-nor spi0.0: w25 (1000 Kbytes)"}).storage.at("SPI NOR"), "W25, 1000 KiB");
  EXPECT_EQ(learn({"NAND:  128 MiB"}).storage.at("NAND"), "128 MiB");
  EXPECT_EQ(learn({"nand: Micron MT29F1G08 128 MiB, SLC"}).storage.at("NAND"), "Micron MT29F1G08 128 MiB, SLC");

  const std::string card = "mmcblk0: mmc0:0001 8GTF4R 7.28 GiB";
  EXPECT_EQ(learn({card}).storage.at("eMMC"), "8GTF4R, 7.28 GiB");
  // The partition line adds a count to a card already known. Seeing the card line again keeps that
  // count, and a partition line without a card teaches nothing.
  EXPECT_EQ(learn({card, " mmcblk0: p1 p2 p3"}).storage.at("eMMC"), "8GTF4R, 7.28 GiB, 3 partitions");
  EXPECT_EQ(learn({card, "mmcblk0: p1 p2 p3", card}).storage.at("eMMC"), "8GTF4R, 7.28 GiB, 3 partitions");
  EXPECT_FALSE(learn({"mmcblk0: p1 p2"}).storage.contains("eMMC"));
}

TEST(FactRules, KernelAndSystem) {
  Facts f = learn({"[    0.000000] Linux version 6.1.0-zarv (builder@host) (gcc 12) #1 SMP Tue Jan  2 10:00:00 UTC 2024",
                   "[    0.000000] Kernel command line:   console=ttyS0,115200 root=/dev/mtdblock3  ",
                   "[    0.000000] Machine model: Zarv Simulated Board",
                   "BusyBox v1.36.1 (2024-01-01) built-in shell (ash)"});
  EXPECT_EQ(f.kernel, "6.1.0-zarv");
  // The date is taken from behind the build number and SMP, and the double space that pads a
  // one-digit day shrinks to one.
  EXPECT_EQ(f.kernel_built, "Tue Jan 2 10:00:00 UTC 2024");
  EXPECT_EQ(f.cmdline, "console=ttyS0,115200 root=/dev/mtdblock3");
  EXPECT_EQ(f.model, "Zarv Simulated Board");
  EXPECT_EQ(f.busybox, "BusyBox 1.36.1");
  EXPECT_EQ(f.boots, 1u);  // a stamped Linux version line starts a boot
  // Without the kernel's time stamp the line may be a version printed by a running system, so it
  // counts no boot.
  EXPECT_EQ(learn({"Linux version 5.15.0"}).boots, 0u);
  EXPECT_FALSE(learn({"Linux version 5.15.0 (x)"}).kernel_built);
  EXPECT_EQ(learn({"bootargs=console=ttyS0"}).cmdline, "console=ttyS0");
  EXPECT_EQ(learn({"Model: Some Board"}).model, "Some Board");
}

TEST(FactRules, Soc) {
  // Kernel traces and start-up messages also begin with "CPU:", but name no chip.
  EXPECT_FALSE(learn({"CPU: 1 PID: 57 Comm: sh"}).soc);
  EXPECT_FALSE(learn({"CPU: All CPU(s) started at EL2"}).soc);
  EXPECT_EQ(learn({"SoC:   MediaTek MT7621"}).soc, "MediaTek MT7621");
  // A value of 80 characters is refused whole, while the 79 in the next check still fit.
  EXPECT_FALSE(learn({"SoC: " + std::string(80, 'x')}).soc);
  EXPECT_EQ(learn({"CPU: " + std::string(79, 'x')}).soc, std::string(79, 'x'));
}

TEST(FactRules, OperatingSystemAndInit) {
  Facts f = learn({"Welcome to Debian GNU/Linux 12 (bookworm)!", "procd: - init -"});
  EXPECT_EQ(f.os, "Debian GNU/Linux 12 (bookworm)");
  // The systemd greeting settles init, and the later procd line does not override it. The other
  // way round, below, systemd[1] does replace procd.
  EXPECT_EQ(f.init, "systemd");
  f = learn({"procd: - early -", "something"});
  EXPECT_EQ(f.init, "procd");
  f = learn({"procd: - early -", "[    3.1] systemd[1]: started"});
  EXPECT_EQ(f.init, "systemd");
  EXPECT_EQ(learn({" OpenWrt 23.05.2, r23630-842932a63d"}).os, "OpenWrt 23.05.2, r23630-842932a63d");
  EXPECT_EQ(learn({"PRETTY_NAME=\"Ubuntu 22.04.3 LTS\""}).os, "Ubuntu 22.04.3 LTS");
  EXPECT_EQ(learn({"DISTRIB_DESCRIPTION='OpenWrt 21.02'"}).os, "OpenWrt 21.02");
  EXPECT_FALSE(learn({"Welcome to x"}).init);
}

TEST(FactRules, OnlyTheFirstRuleTakesALine) {
  // A U-Boot banner that also says "autoboot" teaches only the boot loader.
  Facts f = learn({"U-Boot 2024.01 Hit any key to stop autoboot: 3"});
  // The banner is cut after the version, so the prompt's words do not end up in the boot loader's
  // name.
  EXPECT_EQ(f.bootloader, "U-Boot 2024.01");
  EXPECT_FALSE(f.autoboot);
}

TEST(FactRules, TroubleTakesTheFirstLabelOnly) {
  // The line fits both the oops and the kernel BUG label, yet it must count once, under the oops.
  Facts f = learn({"Internal error: Oops: kernel BUG at mm/slab.c:42"});
  ASSERT_EQ(f.trouble.size(), 1u);
  EXPECT_EQ(f.trouble.at("kernel oops").count, 1u);

  // The prefix has 28 characters, so 172 more make 200, well over the 160 that an example keeps
  // before its ellipsis.
  std::string long_panic = "Kernel panic - not syncing: " + std::string(172, 'z');
  ASSERT_EQ(long_panic.size(), 200u);
  f = learn({long_panic, "[   12.5] Kernel panic - not syncing: again"});
  EXPECT_EQ(f.trouble.at("kernel panic").count, 2u);
  // The example is the latest line, without its time stamp, while the count covers both.
  EXPECT_EQ(f.trouble.at("kernel panic").example, "Kernel panic - not syncing: again");
  EXPECT_EQ(learn({long_panic}).trouble.at("kernel panic").example, long_panic.substr(0, 160) + "…");

  struct Case {
    const char* line;
    const char* label;
  } cases[] = {
      {"BUG: soft lockup - CPU#0 stuck", "kernel BUG"},
      {"watchdog: BUG: soft lockup", "lockup or stall"},
      {"Out of memory: Killed process 12", "out of memory"},
      {"sh[42]: segfault at 0 ip 0", "segfault"},
      {"EXT4-fs error (device sda1): bad", "filesystem error"},
      {"blk_update_request: I/O error, dev mmcblk0", "I/O error"},
      {"Bad Data CRC", "bad image"},
      {"The WATCHDOG will Reset now", "watchdog reset"},
  };
  // The labels depend on order and position: "BUG:" at the start of a line is a kernel BUG, but
  // the same words behind "watchdog:" are a lockup. The watchdog reset case shows that capitals do
  // not matter there.
  for (const Case& c : cases) {
    Facts t = learn({c.line});
    ASSERT_EQ(t.trouble.size(), 1u) << c.line;
    EXPECT_TRUE(t.trouble.contains(c.label)) << c.line;
  }
}

TEST(FactRules, OneBootPer1500Lines) {
  // All four lines are signs of the same boot. The distance to the next one runs from the last of
  // them, the Linux version line, not from the banner.
  std::vector<std::string> lines = {"U-Boot 2024.01", "Starting kernel ...",
                                    "[    0.000000] Booting Linux on physical CPU 0x0",
                                    "[    0.000000] Linux version 6.1.0 (x)"};
  EXPECT_EQ(learn(lines).boots, 1u);
  for (int i = 0; i < 1499; ++i) lines.push_back("x");
  lines.push_back("Starting kernel ...");  // 1,500 lines after the previous boot start
  EXPECT_EQ(learn(lines).boots, 1u);
  // The extra line goes in before the final "Starting kernel", which moves it from 1,500 to 1,501
  // lines after the last sign and makes it a second boot.
  lines.insert(lines.end() - 1, "y");
  EXPECT_EQ(learn(lines).boots, 2u);
}

TEST(FactRules, TimesOfBootsAndTrouble) {
  Learner l;
  l.line("Starting kernel ...", 1'000);
  l.line("Kernel panic - not syncing: x", 2'000);
  // A line without a time still becomes the example, but leaves the last known time at 2'000.
  l.line("Kernel panic - not syncing: y", std::nullopt);
  EXPECT_EQ(l.facts().last_boot, 1'000);
  EXPECT_EQ(l.facts().trouble.at("kernel panic").last, 2'000);
  EXPECT_EQ(l.facts().trouble.at("kernel panic").example, "Kernel panic - not syncing: y");
}

}  // namespace
