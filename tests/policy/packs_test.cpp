// Each built-in pack rule, alone, against texts it must and must not hit, so that a changed
// character in a pattern shows up here.
#include "policy/packs.h"
#include "policy/policy.h"

#include <gtest/gtest.h>

using namespace zarv_policy;

// Looks up one rule at a time by pack name and position, compiles it with no other rule beside it,
// and compares its answer for one text with the expected one. A whole policy could hide a broken
// pattern, because another rule might hit the same text; here the named rule must answer for
// itself. `rm -rf /tmp/x`, for instance, is tried against rules 2 and 3 of linux-destructive
// separately, and each must miss it.
TEST(PolicyPacks, EachRuleHitsWhatItShould) {
  // Rows find their rule by position, so inserting, removing or reordering rules in a pack shifts
  // the numbers of the rows for every later rule of that pack. Most useful are the near misses
  // that mark where a pattern stops: for rule 22 of linux-readonly `ping -4 -c 999 host` hits and
  // `ping -c 1000 host` does not, which pins the count at no more than three digits. When a
  // pattern changes, add a text on each side of the new edge.
  struct Case {
    // Must be a name that packs::pack() knows; any other name ends the test at the first assertion
    // in the loop.
    const char* pack;
    // Must be at least 1, because the loop gets the index by subtracting 1 from this unsigned
    // value: rule 1 is rules[0].
    size_t rule;  // from 1
    // Reaches the rule exactly as written, with no splitting or unquoting in between, so `cat fw
    // >/dev/sda` is matched with its redirection still in place.
    const char* text;
    // Speaks for the numbered rule alone: false does not say that the rest of the pack misses the
    // text too, and neither value says what a policy would decide.
    bool hits;
  } cases[] = {
      {"linux-readonly", 1, "cat /proc/cpuinfo", true},
      {"linux-readonly", 1, "[", true},
      {"linux-readonly", 1, "lsof", false},
      {"linux-readonly", 1, "catx", false},
      {"linux-readonly", 2, "file -b /bin/busybox", true},
      {"linux-readonly", 2, "file", false},
      {"linux-readonly", 2, "file -f list", false},
      {"linux-readonly", 3, "sort -rn /tmp/x", true},
      {"linux-readonly", 3, "sort", true},
      {"linux-readonly", 3, "sort -o out in", false},
      {"linux-readonly", 4, "tail -n 20 /var/log/messages", true},
      {"linux-readonly", 4, "tail -F x", false},
      {"linux-readonly", 4, "tail --follow x", false},
      {"linux-readonly", 5, "find /etc -name network", true},
      {"linux-readonly", 5, "find / -exec rm {} ;", false},
      {"linux-readonly", 5, "find / -fprintf out x", false},
      {"linux-readonly", 5, "find / -fls out", false},
      {"linux-readonly", 6, "mount", true},
      {"linux-readonly", 6, "mount /dev/sda1 /mnt", false},
      {"linux-readonly", 7, "date +%s", true},
      {"linux-readonly", 7, "date -s 2020", false},
      {"linux-readonly", 8, "dmesg -T", true},
      {"linux-readonly", 8, "dmesg", false},  // the payload ends in a blank
      {"linux-readonly", 8, "dmesg -wc", false},
      {"linux-readonly", 8, "dmesg -n 1", false},
      {"linux-readonly", 8, "dmesg --console-level=1", false},
      {"linux-readonly", 8, "dmesg --clear", false},
      {"linux-readonly", 9, "logread -e kernel", true},
      {"linux-readonly", 9, "logread -lf", false},
      {"linux-readonly", 9, "logread -u", false},
      {"linux-readonly", 10, "top -bn1", true},
      {"linux-readonly", 10, "top -n 1 -b", true},
      {"linux-readonly", 10, "top -b", false},
      {"linux-readonly", 11, "ifconfig eth0", true},
      {"linux-readonly", 11, "ifconfig", true},
      {"linux-readonly", 11, "ifconfig eth0 down", false},
      {"linux-readonly", 12, "ip -br link show", true},
      {"linux-readonly", 12, "ip r", true},
      {"linux-readonly", 12, "ip route add default via 1.2.3.4", false},
      {"linux-readonly", 12, "ip link set eth0 down", false},
      {"linux-readonly", 13, "route", true},
      {"linux-readonly", 13, "route del default", false},
      {"linux-readonly", 14, "netstat -tlnp", true},
      {"linux-readonly", 15, "ss -tlnp", true},
      {"linux-readonly", 15, "ss -tK", false},
      {"linux-readonly", 15, "ss --kill", false},
      {"linux-readonly", 16, "iwinfo wlan0", true},
      {"linux-readonly", 16, "iwconfig wlan0 essid x", false},
      {"linux-readonly", 17, "iwinfo wlan0 assoclist", true},
      {"linux-readonly", 17, "iwinfo wlan0 set", false},
      {"linux-readonly", 18, "iw list", true},
      {"linux-readonly", 18, "iw reg get", true},
      {"linux-readonly", 18, "iw reg set US", false},
      {"linux-readonly", 19, "iw phy phy0 channels", true},
      {"linux-readonly", 20, "iw dev wlan0 link", true},
      {"linux-readonly", 20, "iw wlan0 station get aa:bb:cc:00:11:22", true},
      {"linux-readonly", 20, "iw dev wlan0set info", false},  // any "set" exempts it
      {"linux-readonly", 21, "iwlist wlan0 scanning", true},
      {"linux-readonly", 21, "iwlist wlan0 settings", false},
      {"linux-readonly", 22, "ping6 -c1 fe80::1", true},
      {"linux-readonly", 22, "ping -4 -c 999 host", true},
      {"linux-readonly", 22, "ping -W 1 -c 3 host", false},  // options before -c take no argument
      {"linux-readonly", 22, "ping -c 1000 host", false},
      {"linux-readonly", 22, "ping -c \u0663 host", true},  // \d is any decimal digit
      {"linux-readonly", 23, "traceroute 8.8.8.8", true},
      {"linux-readonly", 24, "brctl show", true},
      {"linux-readonly", 24, "brctl addbr br1", false},
      {"linux-readonly", 25, "bridge fdb show", true},
      {"linux-readonly", 25, "bridge fdb add x", false},
      {"linux-readonly", 26, "ethtool -i eth0", true},
      {"linux-readonly", 26, "ethtool --statistics eth0", true},
      {"linux-readonly", 26, "ethtool -s eth0 speed 10", false},
      {"linux-readonly", 27, "swconfig dev switch0 port 1 show", true},
      {"linux-readonly", 27, "swconfig dev switch0 set enable_vlan 1", false},
      {"linux-readonly", 28, "uci changes", true},
      {"linux-readonly", 28, "uci set x=y", false},
      {"linux-readonly", 29, "ubus -v list", true},
      {"linux-readonly", 30, "ubus call network.interface.wan status", true},
      {"linux-readonly", 30, "ubus call system getinfo", true},
      {"linux-readonly", 30, "ubus call system reboot", false},
      {"linux-readonly", 31, "wifi status", true},
      {"linux-readonly", 31, "wifi down", false},
      {"linux-readonly", 32, "sysctl net.ipv4.ip_forward", true},
      {"linux-readonly", 32, "sysctl -w net.ipv4.ip_forward=1", false},
      {"linux-readonly", 33, "opkg list-installed", true},
      {"linux-readonly", 33, "opkg info busybox", true},
      {"linux-readonly", 33, "opkg install tcpdump", false},
      {"uboot-readonly", 1, "printenv", true},
      {"uboot-readonly", 1, "?", true},
      {"uboot-readonly", 1, "ping 192.168.1.2", true},
      {"uboot-readonly", 1, "setenv bootcmd x", false},
      {"uboot-readonly", 2, "mtdparts", true},
      {"uboot-readonly", 2, "mtdparts delall", false},
      {"uboot-readonly", 3, "md.b 0x80000000 100", true},
      {"uboot-readonly", 3, "mw.b 0x80000000 0 100", false},
      {"linux-destructive", 1, "firstboot -y", true},
      {"linux-destructive", 1, "mkfs.ext4 /dev/sda1", true},
      {"linux-destructive", 1, "nanddump -w x", true},
      {"linux-destructive", 1, "nanddump /dev/mtd0", false},
      {"linux-destructive", 1, "ddrescue", false},
      {"linux-destructive", 2, "rm -r /", true},
      {"linux-destructive", 2, "rm /", true},
      {"linux-destructive", 2, "rm -rf /tmp/x", false},
      {"linux-destructive", 3, "rm -rf /overlay/*", true},
      {"linux-destructive", 3, "rm -r -f /usr/", true},
      {"linux-destructive", 3, "rm -rf /tmp/x", false},
      {"linux-destructive", 4, "syswrapper.sh upgrade2 fw.bin", true},
      {"linux-destructive", 4, "syswrapperxsh upgrade", false},
      {"linux-destructive", 5, "cat fw >/dev/sda", true},
      {"linux-destructive", 5, "cat fw >> /dev/nvme0n1", true},
      {"linux-destructive", 5, "cat /dev/mtd0 > /tmp/x", false},
      {"uboot-destructive", 1, "erase 0x9f020000 +0x10000", true},
      {"uboot-destructive", 1, "protect off all", true},
      {"uboot-destructive", 1, "env save", true},
      {"uboot-destructive", 1, "env print", false},
      {"uboot-destructive", 2, "nand write 0x81000000 0 0x100000", true},
      {"uboot-destructive", 2, "nand read 0x81000000 0 0x100000", false},
      {"uboot-destructive", 3, "sf erase 0 0x10000", true},
      {"uboot-destructive", 3, "sf read 0x80000000 0 0x10000", false},
      {"uboot-destructive", 4, "mmc partconf 0 1 1 1", true},
      {"uboot-destructive", 4, "mmc read 0 0 1", false},
      {"uboot-destructive", 5, "ubi remove rootfs_data", true},
      {"uboot-destructive", 5, "ubi part ubi", false},
      {"ctrl-c", 1, "c", true},
      {"ctrl-c", 1, "cc", false},
  };
  // The rule is looked up and compiled afresh for each row, so rows do not depend on each other or
  // on their order. The ASSERT checks leave the whole test at the first row that cannot be set up,
  // while a wrong answer in the last check is recorded and the loop goes on, so one run lists all
  // the mismatches.
  for (const auto& c : cases) {
    auto pack = packs::pack(c.pack);
    // Has to come before the first use of pack->, which needs a pack that was found.
    ASSERT_TRUE(pack) << c.pack;
    // Guards the index below. The bound is inclusive because the numbers start at 1: in a pack of
    // 33 rules, 33 passes and reads rules[32].
    ASSERT_LE(c.rule, pack->rules.size()) << c.pack;
    // Compiles this single rule directly instead of building a policy, so that neither the order
    // of rules nor another rule can affect the answer.
    auto rule = Compiled::make(pack->rules[c.rule - 1], "pack rule");
    // A rule that does not compile is reported here with its pack, number and error text, before
    // rule-> is used.
    ASSERT_TRUE(rule) << c.pack << " rule " << c.rule << ": " << rule.error().display();
    // Compares in both directions, so a pattern that became too wide fails just as one that became
    // too narrow. The text is part of the message because several rows share a pack and rule
    // number.
    EXPECT_EQ(rule->hits(c.text), c.hits) << c.pack << " rule " << c.rule << " on `" << c.text << "`";
  }
}
