// Validation of a whole configuration and compilation of port settings: the order of the
// checks, their texts, the settings they produce, port names, trust and USB recovery.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "config/config.h"
#include "config/port_settings.h"
#include "serial/usb_recovery.h"

using zarv_daemon::config::Config;
using zarv_daemon::config::Pacing;
using zarv_daemon::config::PortSettings;
using zarv_daemon::config::valid_name;

namespace {

// Gives back the error text, or the marker `<accepted>` when the text parses. The marker lets a
// case that was expected to fail show up as a plain text mismatch, and it keeps `error()` from
// being read on a result that holds a value, which would be undefined behaviour.
std::string settings_parse_error(const std::string& text) {
  auto r = Config::parse(text);
  return r ? std::string("<accepted>") : r.error();
}

// A port table with a valid match, for the tests that look at other keys.
std::string port(const std::string& name, const std::string& body) {
  // The match line comes directly under the table header and `body` last, so plain keys in `body`
  // belong to the port, and `body` may end by opening a sub-table such as `[ports.lab.policy]`.
  // The name goes in as it is: one that is not a bare TOML key must bring its own quotes, as `"a
  // b"` does.
  return "[ports." + name + "]\nmatch = { vid = 0x0403, pid = 0x6001 }\n" + body;
}

const std::string RECOVERY_MATCH = "match = { vid = 0x0403, pid = 0x6001, location = 0x14130000 }\n";

// Parsing reports one error, so a text with two faults shows which check runs first. The defaults
// come before the global policy, and that before the ports. Within a port, eol and pacing precede
// prompt, prompt precedes reset, reset precedes bootloader, and redact precedes policy; a bad eol
// is reported before an empty match, and an empty match before a bad name. Moving a check in the
// parser changes which text a user sees and fails a case here.
TEST(ConfigValidation, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Well-formed TOML whose one fault is the unknown pack. Placed beside a bad default baud or a
  // bad port eol, it fixes where the global policy is checked.
  const std::string bad_policy = "[policy]\npacks = [\"no-such-pack\"]\n";
  // Some expectations need working out. `W6|W6` waits 12 s in total, over the 10 s limit, though
  // each wait alone is within it. `Zed` is written last but reported first, since `Z` (0x5A) sorts
  // before `a` (0x61). For hub 0x14100000 and port 3 the match must be at 0x14130000, so
  // 0x14140000, which would be port 4, is refused. Of the redact patterns `ok`, `[` and `(`, the
  // first bad one in list order is named.
  const Case cases[] = {
      {"default baud 1200", "[defaults]\nbaud = 1200\n", "defaults: 1200 baud reboots many boards into their bootloader"},
      {"default baud 0", "[defaults]\nbaud = 0\n", "defaults: 0 baud hangs up a serial port"},
      {"default baud before the ports' own",
       "[defaults]\nbaud = 1200\n" + port("lab", "baud = 9600\neol = \"x\"\n"),
       "defaults: 1200 baud reboots many boards into their bootloader"},
      {"default baud before the policy", "[defaults]\nbaud = 0\n" + bad_policy, "defaults: 0 baud hangs up a serial port"},
      {"port baud 1200", port("lab", "baud = 1200\n"),
       "port `lab`: baud: 1200 baud reboots many boards into their bootloader"},
      {"port baud 0", port("lab", "baud = 0\n"), "port `lab`: baud: 0 baud hangs up a serial port"},
      {"eol in upper case", port("lab", "eol = \"CRLF\"\n"), "port `lab`: eol: `CRLF` (use cr, lf, crlf)"},
      {"eol with spaces", port("lab", "eol = \" lf\"\n"), "port `lab`: eol: ` lf` (use cr, lf, crlf)"},
      {"pacing", port("lab", "pacing = \"fast\"\n"), "port `lab`: pacing: `fast` (use auto, echo, chunk, none)"},
      {"eol before prompt", port("lab", "prompt = \"(\"\neol = \"x\"\n"), "port `lab`: eol: `x` (use cr, lf, crlf)"},
      {"pacing before prompt", port("lab", "prompt = \"(\"\npacing = \"x\"\n"),
       "port `lab`: pacing: `x` (use auto, echo, chunk, none)"},
      {"prompt before reset", port("lab", "prompt = \"(\"\nreset = \"x\"\n"), "port `lab`: prompt: missing ): ("},
      {"reset", port("lab", "reset = \"D2\"\n"), "port `lab`: reset: `2`: use 0 or 1"},
      {"reset preset of the other table", port("lab", "reset = \"rp2040\"\n"),
       "port `lab`: reset: `rp2040`: unknown step (D, R, U, W, B)"},
      {"reset before bootloader", port("lab", "bootloader = \"\"\nreset = \"W11\"\n"),
       "port `lab`: reset: `W11`: waits are 0\u201310 s"},
      {"bootloader says reset sequence", port("lab", "bootloader = \"W6|W6\"\n"),
       "port `lab`: bootloader: reset sequence total wait exceeds 10 s"},
      {"second redact pattern", port("lab", "redact = [\"ok\", \"[\", \"(\"]\n"),
       "port `lab`: redact: missing ]: ["},
      {"redact before policy", port("lab", "redact = [\"(\"]\n[ports.lab.policy]\npacks = [\"nope\"]\n"),
       "port `lab`: redact: missing ): ("},
      {"port policy", port("lab", "[ports.lab.policy]\nmode = \"Observe\"\n"),
       "port `lab`: policy: policy mode `Observe`: use shared or observe"},
      {"recovery hubs equal", port("lab", "usb_recovery = { usb2_hub = 0x14100000, usb3_hub = 0x14100000, port = 3 }\n"),
       "port `lab`: usb_recovery: use two distinct USB hub locations with room for a downstream port (1..15)"},
      {"recovery without location",
       "[ports.lab]\nmatch = { serial = \"A1\", vid = 1, pid = 2 }\n"
       "usb_recovery = { usb2_hub = 0x14100000, usb3_hub = 0x14200000, port = 3 }\n",
       "port `lab`: usb_recovery: requires match vid, pid and the USB2 hub's exact downstream location"},
      {"recovery location off by one digit",
       "[ports.lab]\nmatch = { vid = 1, pid = 2, location = 0x14140000 }\n"
       "usb_recovery = { usb2_hub = 0x14100000, usb3_hub = 0x14200000, port = 3 }\n",
       "port `lab`: usb_recovery: requires match vid, pid and the USB2 hub's exact downstream location"},
      {"recovery without pid",
       "[ports.lab]\nmatch = { vid = 1, location = 0x14130000 }\n"
       "usb_recovery = { usb2_hub = 0x14100000, usb3_hub = 0x14200000, port = 3 }\n",
       "port `lab`: usb_recovery: requires match vid, pid and the USB2 hub's exact downstream location"},
      {"empty match", "[ports.lab]\nmatch = {}\n", "port `lab`: `match` must name at least one field"},
      {"empty match as a sub-table", "[ports.lab.match]\n", "port `lab`: `match` must name at least one field"},
      {"eol before empty match", "[ports.lab]\nmatch = {}\neol = \"x\"\n", "port `lab`: eol: `x` (use cr, lf, crlf)"},
      {"empty match before name", "[ports.\"a b\"]\nmatch = {}\n", "port `a b`: `match` must name at least one field"},
      {"name with a space", port("\"a b\"", ""), "port name `a b`: use letters, digits, `-`, `_`, `.`"},
      {"name dot", port("\".\"", ""), "port name `.`: use letters, digits, `-`, `_`, `.`"},
      {"name dot dot", port("\"..\"", ""), "port name `..`: use letters, digits, `-`, `_`, `.`"},
      {"empty name", port("\"\"", ""), "port name ``: use letters, digits, `-`, `_`, `.`"},
      {"name of 129 bytes", port(std::string(129, 'a'), ""),
       "port name `" + std::string(129, 'a') + "`: use letters, digits, `-`, `_`, `.`"},
      {"first port in byte order", port("beta", "eol = \"b\"\n") + port("alpha", "eol = \"a\"\n") + port("Zed", "eol = \"z\"\n"),
       "port `Zed`: eol: `z` (use cr, lf, crlf)"},
      {"global policy", bad_policy + port("lab", "eol = \"x\"\n"), "policy: unknown rule pack `no-such-pack` (known: linux-readonly, linux-destructive, uboot-readonly, "
       "uboot-destructive, ctrl-c)"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_parse_error(c.text), c.want) << c.name;
}

TEST(ConfigValidation, TextSizeAndNames) {
  std::string text = "# padding\n";
  // Fills the text to exactly the limit: 10 bytes of first line, 1048565 of `#` and a newline make
  // 1048576. All of it is comment, so nothing but its size could get it refused.
  text += std::string(zarv_daemon::config::MAX_CONFIG_BYTES - text.size() - 1, '#') + "\n";
  // Ties the constant to the `1 MiB` in the error text; if the limit changes, this stops the test
  // before the boundary checks lose their meaning.
  ASSERT_EQ(text.size(), 1u << 20);
  EXPECT_TRUE(Config::parse(text).has_value());
  // One byte over the limit. A trailing space is harmless TOML, so the refusal below can come from
  // the size alone.
  text += " ";
  EXPECT_EQ(settings_parse_error(text), "configuration exceeds 1 MiB");
  // The size is checked before anything is read.
  EXPECT_EQ(settings_parse_error(std::string((1 << 20) + 1, '[')), "configuration exceeds 1 MiB");

  EXPECT_TRUE(Config::parse(port(std::string(128, 'a'), "")).has_value());
  // The quotes keep the name whole: in a bare TOML key the dot would split it into two nested
  // tables.
  EXPECT_TRUE(Config::parse(port("\"a-b_c.1\"", "")).has_value());

  struct Case {
    // A std::string and not a C string, because one case holds a NUL byte. Cut off there, it would
    // read as `a`, which is a valid name.
    std::string name;
    bool valid;
  };
  // The limit is 128 bytes. `.` and `..` are refused as whole names, while `...` passes, so dots
  // themselves are allowed. An accented letter is refused like a space or a slash. The case with
  // the NUL gives its length, 3, explicitly, since the literal alone would end at the NUL.
  const Case cases[] = {
      {"lab", true},          {"Lab-1_x.y", true},   {"...", true},     {std::string(128, 'x'), true},
      {"", false},            {".", false},          {"..", false},     {std::string(129, 'x'), false},
      {"a b", false},         {"a/b", false},        {"caf\u00e9", false}, {"a:b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_name(c.name), c.valid) << c.name;
}

TEST(ConfigValidation, UsbRecoveryOverlap) {
  // Builds a port that passes the checks on its own, so that an error can come only from comparing
  // it with the other port.
  auto block = [](const std::string& name, const std::string& usb2, const std::string& usb3, int p) {
    // Puts the port number in the hub's first free digit: `0x14100000` with port 3 becomes `0x141`
    // + `3` + `0000`. This holds for one-digit ports and for hubs whose fourth hex digit is zero.
    // With any other location the port would be refused for its match before overlaps are looked
    // at.
    std::string location = usb2.substr(0, 5) + std::to_string(p) + usb2.substr(6);
    return "[ports." + name + "]\nmatch = { vid = 1, pid = 2, location = " + location + " }\n" +
           "usb_recovery = { usb2_hub = " + usb2 + ", usb3_hub = " + usb3 + ", port = " + std::to_string(p) + " }\n";
  };
  // Same USB 2 hub and port: the later name is reported.
  EXPECT_EQ(settings_parse_error(block("b", "0x14100000", "0x14200000", 3) + block("a", "0x14100000", "0x14300000", 3)),
            "port `b`: usb_recovery overlaps another configured recovery port");
  // One port's USB 3 hub is another's USB 2 hub, same port number.
  EXPECT_EQ(settings_parse_error(block("a", "0x14100000", "0x14200000", 3) + block("b", "0x14200000", "0x14300000", 3)),
            "port `b`: usb_recovery overlaps another configured recovery port");
  // Same hubs, different port numbers.
  EXPECT_EQ(settings_parse_error(block("a", "0x14100000", "0x14200000", 3) + block("b", "0x14100000", "0x14200000", 4)),
            "<accepted>");
}

TEST(PortSettingsCompile, BuildsSettings) {
  // `plain` sets nothing but its match and shows what is inherited, while `full` overrides the
  // inherited values. The patterns are in single quotes, which TOML takes literally, so their
  // backslashes reach the expression compiler unchanged.
  auto c = Config::parse(
      "[defaults]\nbaud = 9600\n"
      "[policy]\nrate = { txn_per_min = 5, bytes_per_min = 100 }\n"
      "[ports.plain]\nmatch = { path = \"ttyUSB0\" }\n"
      "[ports.full]\nmatch = { vid = 1, pid = 2, location = 0x14130000 }\nbaud = 57600\neol = \"lf\"\n"
      "pacing = \"chunk\"\nprompt = '^\\w+# $'\nreset = \"esp32\"\nbootloader = \"esp32\"\n"
      "redact = ['pass\\S+', 'key']\nautostart = true\n"
      "usb_recovery = { usb2_hub = 0x14100000, usb3_hub = 0x14200000, port = 3 }\n"
      "[ports.full.policy]\nrate = { txn_per_min = 1, bytes_per_min = 2 }\n");
  ASSERT_TRUE(c) << c.error();

  auto plain = PortSettings::compile(*c, "plain", c->ports.at("plain"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->baud, 9600u);
  EXPECT_EQ(plain->eol, "\r");
  EXPECT_EQ(plain->pacing, Pacing::Auto);
  EXPECT_FALSE(plain->prompt);
  EXPECT_FALSE(plain->reset);
  EXPECT_FALSE(plain->bootloader);
  EXPECT_TRUE(plain->redact.empty());
  EXPECT_FALSE(plain->usb_recovery);
  EXPECT_FALSE(plain->autostart);
  // Without a policy of its own, the port takes the rate of the global `[policy]` table.
  EXPECT_EQ(plain->policy.txn_per_min, 5u);

  auto full = PortSettings::compile(*c, "full", c->ports.at("full"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->baud, 57600u);
  EXPECT_EQ(full->eol, "\n");
  EXPECT_EQ(full->pacing, Pacing::Chunk);
  ASSERT_TRUE(full->prompt);
  // The `^` in the pattern makes this a real check: if `\w` covered ASCII alone, the run would
  // break after `r` and nothing would match.
  EXPECT_TRUE(RE2::PartialMatch("r\u00f6\u00f6t# ", *full->prompt));  // \w is Unicode
  // The same word `esp32` gives 3 steps here and 5 for the bootloader, because each key looks its
  // presets up in its own table.
  EXPECT_EQ(full->reset->size(), 3u);
  EXPECT_EQ(full->bootloader->size(), 5u);
  ASSERT_EQ(full->redact.size(), 2u);
  // The patterns keep their order from the configuration: the first finds `password1`, and the
  // second, `key`, finds nothing in the same text.
  EXPECT_TRUE(RE2::PartialMatch("x password1 y", *full->redact[0]));
  EXPECT_FALSE(RE2::PartialMatch("x password1 y", *full->redact[1]));
  EXPECT_EQ(full->usb_recovery, (zarv_serial::recovery::UsbRecovery{0x14100000, 0x14200000, 3}));
  EXPECT_TRUE(full->autostart);
  // The port's own rate wins over the global 5 and 100.
  EXPECT_EQ(full->policy.txn_per_min, 1u);
  EXPECT_EQ(full->policy.bytes_per_min, 2u);

  // A copy shares the compiled expressions and matches the same texts.
  PortSettings copy = full->clone();
  EXPECT_EQ(copy.prompt.get(), full->prompt.get());
  EXPECT_TRUE(RE2::PartialMatch("root# ", *copy.prompt));
  EXPECT_TRUE(RE2::PartialMatch("passw0rd", *copy.redact[0]));

  // crlf and the remaining pacing words.
  for (auto [word, pacing] : {std::pair{"auto", Pacing::Auto}, {"echo", Pacing::Echo}, {"none", Pacing::None}}) {
    // Each round edits a copy, so the parsed configuration stays as it was for the next one.
    auto p = c->ports.at("plain").clone();
    p.pacing = word;
    p.eol = "crlf";
    auto s = PortSettings::compile(*c, "plain", p);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->pacing, pacing);
    EXPECT_EQ(s->eol, "\r\n");
    // The name of a pacing value is the same word the configuration accepts for it.
    EXPECT_EQ(zarv_daemon::config::name(pacing), word);
  }
}

TEST(PortSettingsCompile, Adhoc) {
  // The `lf` of port `lab` is there to be ignored: ad hoc settings take their baud from the
  // defaults and nothing from a configured port, so the line ending below is still a carriage
  // return.
  auto c = Config::parse("[defaults]\nbaud = 230400\n[ports.lab]\nmatch = {vid = 1}\neol = \"lf\"\n");
  ASSERT_TRUE(c) << c.error();
  auto s = PortSettings::adhoc(*c);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->baud, 230400u);
  EXPECT_EQ(s->eol, "\r");
  EXPECT_EQ(s->pacing, Pacing::Auto);
  EXPECT_FALSE(s->prompt || s->reset || s->bootloader || s->usb_recovery);
  EXPECT_TRUE(s->redact.empty());
  // Unlike a configured port, where autostart is off unless set, an ad hoc port starts by itself.
  EXPECT_TRUE(s->autostart);

  // Filled in by hand, since parsing would refuse these values. It shows that `adhoc` checks them
  // itself, and that its texts lack the `defaults: ` prefix which parsing adds.
  Config bad;
  bad.defaults.baud = 1200;
  EXPECT_EQ(PortSettings::adhoc(bad).error(), "1200 baud reboots many boards into their bootloader");
  bad.defaults.baud = 0;
  EXPECT_EQ(PortSettings::adhoc(bad).error(), "0 baud hangs up a serial port");
  // A fresh configuration, because `bad` still holds baud 0 and would then have two faults.
  Config bad_policy;
  bad_policy.policy.mode = "nope";
  EXPECT_EQ(PortSettings::adhoc(bad_policy).error(), "policy mode `nope`: use shared or observe");
}

TEST(ConfigTrust, AgentsOnPorts) {
  // The four agents cover trust limited to one port, read-only with a port list, trust without a
  // list, which holds on any port, and an agent with no keys set.
  auto c = Config::parse(
      "[agents.claude]\ntrust = \"trusted\"\nports = [\"lab\"]\n"
      "[agents.ro]\ntrust = \"read-only\"\nports = [\"lab\"]\n"
      "[agents.all]\ntrust = \"trusted\"\n[agents.plain]\n");
  ASSERT_TRUE(c) << c.error();
  using zarv_policy::Trust;
  struct Case {
    const char* principal;
    const char* port;
    Trust want;
  };
  // The agent's name is the part before the first `#`: `all#x#y` is looked up as `all`, while
  // `#claude` has an empty name and falls to Ask like an unknown agent. Names and ports are
  // compared with case. Off its listed ports a trusted agent drops to Ask, but a read-only one
  // stays ReadOnly.
  const Case cases[] = {
      {"claude", "lab", Trust::Trusted},   {"claude#17", "lab", Trust::Trusted}, {"claude#17", "other", Trust::Ask},
      {"claude", "Lab", Trust::Ask},       {"Claude", "lab", Trust::Ask},         {"ro", "lab", Trust::ReadOnly},
      {"ro#1", "other", Trust::ReadOnly},  {"all#x#y", "any", Trust::Trusted},    {"plain", "lab", Trust::Ask},
      {"nobody", "lab", Trust::Ask},       {"#claude", "lab", Trust::Ask},
  };
  for (const auto& k : cases) EXPECT_EQ(c->trust(k.principal, k.port), k.want) << k.principal << " on " << k.port;
}

// The layout of USB location ids that the recovery setting rests on.
TEST(ConfigUsbRecovery, ValidateAndDeviceLocation) {
  using zarv_serial::recovery::UsbRecovery;
  struct Case {
    UsbRecovery r;
    bool valid;
    uint32_t device;  // when valid
  };
  // Below the top byte a location has six hex digits, filled from the left, and the device's
  // location puts the port in the first zero digit: 0x14130000 with port 2 gives 0x14132000, and
  // 0x14123450 with port 15 gives 0x1412345F. 0x14123456 has no digit left, and 0x14101000 has a
  // set digit after a zero one, so neither can be a hub here.
  const Case cases[] = {
      {{0x14100000, 0x14200000, 3}, true, 0x14130000},
      {{0x14130000, 0x14230000, 2}, true, 0x14132000},
      {{0x14123450, 0x14223450, 15}, true, 0x1412345F},
      {{0x14100000, 0x14200000, 1}, true, 0x14110000},
      {{0x14100000, 0x14100000, 3}, false, 0},  // the same hub twice
      {{0x14100000, 0x14200000, 0}, false, 0},  // port 0
      {{0x14100000, 0x14200000, 16}, false, 0}, // port 16
      {{0x14000000, 0x14200000, 3}, false, 0},  // no first level
      {{0x14100000, 0x14000000, 3}, false, 0},  // companion without a first level
      {{0x14123456, 0x14200000, 3}, false, 0},  // no free group
      {{0x14101000, 0x14200000, 3}, false, 0},  // a set group below a zero group
      {{0x14100000, 0x14201000, 3}, false, 0},
  };
  for (const auto& c : cases) {
    auto v = c.r.validate();
    // The hex format also applies to the port, so port 16 shows as `10` in a failure message.
    EXPECT_EQ(v.has_value(), c.valid) << std::hex << c.r.usb2_hub << " " << c.r.usb3_hub << " " << int(c.r.port);
    // Branches on the actual result, not the expected one, so `error()` is read only when there is
    // an error. A case wrongly found valid fails twice, its location being compared with 0.
    if (!v) {
      // One text serves every kind of failure; parsing puts the port's name and `usb_recovery: `
      // in front of it.
      EXPECT_EQ(v.error().display(), "use two distinct USB hub locations with room for a downstream port (1..15)");
    } else {
      EXPECT_EQ(c.r.device_location(), c.device) << std::hex << c.r.usb2_hub;
    }
  }
}

}  // namespace
