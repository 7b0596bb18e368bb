// Reading config.toml into its records: the schema's refusals with their fixed texts and
// places, the first fault in file order, and the defaults of absent keys.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

using zarv_daemon::config::Config;

namespace {

// One error text from Config::parse cut into the two pieces the tables compare: where the fault is
// and what it is. The quoted source line and its carets fall between them and are dropped here, so
// they are compared in full in FramesTheFaultWithItsLine instead.
struct Framed {
  std::string head;     // "invalid configuration at line L, column C" (or "TOML parse error ..."), or "" when unframed
  std::string message;  // the last line
};

Framed parse_error(const std::string& text) {
  auto r = Config::parse(text);
  // An accepted text gets an empty head and a marker that is no error wording, so a table can
  // expect acceptance with the same two comparisons it uses for refusals, and an unexpected
  // acceptance shows up as a readable mismatch.
  if (r) return {"", "<accepted>"};
  const std::string& e = r.error();
  Framed f;
  // The head is filled when the text starts with either known prefix. Any other error leaves it
  // empty, so a fault that lost its place fails the comparison with a positioned head instead of
  // passing unnoticed.
  if (e.starts_with("TOML parse error") || e.starts_with("invalid configuration"))
    f.head = e.substr(0, e.find('\n'));
  // The message starts one past the last line break. An error of a single line has no break, and
  // then the whole text is the message; without that branch the sum would be npos + 1, which wraps
  // to 0 and hides the case.
  f.message = e.substr(e.rfind('\n') == std::string::npos ? 0 : e.rfind('\n') + 1);
  return f;
}

// The head for a text that is not valid TOML at all. It differs from at() in its wording, so a
// case also pins which stage refused the text: the syntax or the schema.
std::string syntax_at(int line, int column) {
  return "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Where a document that parses does not fit the configuration.
std::string at(int line, int column) {
  // Lines and columns both start at 1, so at(1, 1) is the first character of the text. In `match =
  // { vid = "0403" }` the key `vid` is at column 11 and its value, opening quote included, at
  // column 17.
  return "invalid configuration at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The tail of the unknown-key message for a port table, shared by several cases. The order of the
// names is part of the fixed text, so a key added to the port schema has to be added here at the
// same position.
const std::string PORT_KEYS =
    "one of `match`, `description`, `baud`, `autostart`, `eol`, `prompt`, `pacing`, `reset`, `bootloader`, "
    "`usb_recovery`, `redact`, `policy`";

// Pins head and message for one fault per text. An unknown key is placed at the key, a value of
// the wrong type or range at the value, and a missing field at the start of the table that lacks
// it: the `[` of a header, as in at(1, 1) for `[ports.lab]`, or the `{` of an inline table.
TEST(ConfigReader, RefusalsNameTheirPlace) {
  // The name goes into the failure output, since the texts differ by little. An empty message
  // means that the wording is not compared, which the syntax cases use.
  struct Case {
    const char* name;
    std::string text;
    std::string head;
    std::string message;
  };
  // A value of the right kind but outside its range is an "invalid value", one of another kind an
  // "invalid type". Integers are echoed in decimal, so 0x1_0000_0000 appears as 4294967296, one
  // more than a u32 holds. Floats are echoed with a fraction and no exponent: 1e3 becomes 1000.0.
  // In `[ports.a.b]` the place is column 10, the `b`, because that segment of the header is read
  // as a key of port `a`.
  const Case cases[] = {
      {"misspelt top-level table", "[port.lab]\nmatch = { vid = 1 }\n", at(1, 2),
       "unknown field `port`, expected one of `defaults`, `policy`, `remote`, `ports`, `agents`"},
      {"unknown defaults key", "[defaults]\nspeed = 9600\n", at(2, 1), "unknown field `speed`, expected `baud`"},
      {"unknown port key", "[ports.lab]\nmatch = { vid = 1 }\nagents = 1\n", at(3, 1),
       "unknown field `agents`, expected " + PORT_KEYS},
      {"nested port header", "[ports.a.b]\nx = 1\n", at(1, 10), "unknown field `b`, expected " + PORT_KEYS},
      {"keys are case-sensitive", "[ports.lab]\nMatch = { vid = 1 }\n", at(2, 1),
       "unknown field `Match`, expected " + PORT_KEYS},
      {"unknown match key", "[ports.lab]\nmatch = { vendor = 1 }\n", at(2, 11),
       "unknown field `vendor`, expected one of `serial`, `vid`, `pid`, `location`, `interface`, `path`"},
      {"unknown remote key", "[remote]\nport = 1\n", at(2, 1),
       "unknown field `port`, expected one of `http_port`, `owners`, `viewers`, `rfc2217`, `rfc2217_bind`, `sessions_per_token`"},
      {"unknown recovery key",
       "[ports.lab]\nmatch = { vid = 1 }\nusb_recovery = { usb2_hub = 1, usb3_hub = 2, port = 3, hub = 4 }\n",
       at(3, 56), "unknown field `hub`, expected one of `usb2_hub`, `usb3_hub`, `port`"},
      {"unknown policy key", "[policy]\nallowed = []\n", at(2, 1),
       "unknown field `allowed`, expected one of `default`, `packs`, `allow`, `ask`, `deny`, `lines`, "
       "`unattended`, `mode`, `rate`"},
      {"unknown rule key", "[[policy.deny]]\ncommand = \"rm\"\n", at(2, 1),
       "unknown field `command`, expected one of `principal`, `kind`, `context`, `payload`, `unless`"},
      {"unknown rate key", "[policy.rate]\ntxn = 1\n", at(2, 1),
       "unknown field `txn`, expected `txn_per_min` or `bytes_per_min`"},
      {"unknown agent key", "[agents.claude]\nlevel = \"ask\"\n", at(2, 1),
       "unknown field `level`, expected `trust` or `ports`"},

      {"missing match", "[ports.lab]\nbaud = 9600\n", at(1, 1), "missing field `match`"},
      {"missing rate number", "[policy]\nrate = { txn_per_min = 5 }\n", at(2, 8), "missing field `bytes_per_min`"},
      {"missing recovery key", "[ports.lab]\nmatch = { vid = 1 }\nusb_recovery = { usb2_hub = 1, port = 3 }\n",
       at(3, 16), "missing field `usb3_hub`"},

      {"vid as a string", "[ports.lab]\nmatch = { vid = \"0403\" }\n", at(2, 17),
       "invalid type: string \"0403\", expected u16"},
      {"vid too large", "[ports.lab]\nmatch = { vid = 70000 }\n", at(2, 17),
       "invalid value: integer `70000`, expected u16"},
      {"negative pid", "[ports.lab]\nmatch = { pid = -1 }\n", at(2, 17), "invalid value: integer `-1`, expected u16"},
      {"interface 256", "[ports.lab]\nmatch = { interface = 256 }\n", at(2, 23),
       "invalid value: integer `256`, expected u8"},
      {"location too large", "[ports.lab]\nmatch = { location = 0x1_0000_0000 }\n", at(2, 22),
       "invalid value: integer `4294967296`, expected u32"},
      {"float baud", "[defaults]\nbaud = 9600.0\n", at(2, 8), "invalid type: floating point `9600.0`, expected u32"},
      {"float with exponent", "[defaults]\nbaud = 1e3\n", at(2, 8), "invalid type: floating point `1000.0`, expected u32"},
      {"autostart as a string", "[ports.lab]\nmatch = { vid = 1 }\nautostart = \"yes\"\n", at(3, 13),
       "invalid type: string \"yes\", expected a boolean"},
      {"eol as an integer", "[ports.lab]\nmatch = { vid = 1 }\neol = 13\ndescription = 'x'\n", at(3, 7),
       "invalid type: integer `13`, expected a string"},
      {"description as a bool", "[ports.lab]\nmatch = { vid = 1 }\ndescription = true\n", at(3, 15),
       "invalid type: boolean `true`, expected a string"},
      {"redact not a list", "[ports.lab]\nmatch = { vid = 1 }\nredact = \"x\"\n", at(3, 10),
       "invalid type: string \"x\", expected a sequence"},
      {"redact member", "[ports.lab]\nmatch = { vid = 1 }\nredact = [\"a\", 2]\n", at(3, 16),
       "invalid type: integer `2`, expected a string"},
      {"match as a string", "[ports.lab]\nmatch = \"ttyUSB0\"\n", at(2, 9),
       "invalid type: string \"ttyUSB0\", expected struct Match"},
      {"port as an integer", "[ports]\nlab = 5\n", at(2, 7), "invalid type: integer `5`, expected struct PortConfig"},
      {"ports as an integer", "ports = 5\n", at(1, 9), "invalid type: integer `5`, expected a map"},
      {"agents as a list", "agents = []\n", at(1, 10), "invalid type: sequence, expected a map"},
      {"defaults as a list", "defaults = [1]\n", at(1, 12), "invalid type: sequence, expected struct Defaults"},
      {"remote as a string", "remote = \"x\"\n", at(1, 10), "invalid type: string \"x\", expected struct RemoteConfig"},
      {"policy as a bool", "policy = false\n", at(1, 10), "invalid type: boolean `false`, expected struct PolicyConfig"},
      {"port policy as an int", "[ports.lab]\nmatch = { vid = 1 }\npolicy = 1\n", at(3, 10),
       "invalid type: integer `1`, expected struct PolicyConfig"},
      {"recovery as a list", "[ports.lab]\nmatch = { vid = 1 }\nusb_recovery = [1, 2, 3]\n", at(3, 16),
       "invalid type: sequence, expected struct UsbRecovery"},
      {"recovery port too large",
       "[ports.lab]\nmatch = { vid = 1 }\nusb_recovery = { usb2_hub = 1, usb3_hub = 2, port = 300 }\n", at(3, 53),
       "invalid value: integer `300`, expected u8"},
      {"rfc2217 value too large", "[remote]\nrfc2217 = { lab = 70000 }\n", at(2, 19),
       "invalid value: integer `70000`, expected u16"},
      {"rfc2217 as a list", "[remote]\nrfc2217 = [1]\n", at(2, 11), "invalid type: sequence, expected a map"},
      {"http_port as a string", "[remote]\nhttp_port = \"8080\"\n", at(2, 13),
       "invalid type: string \"8080\", expected u16"},
      {"owners member", "[remote]\nowners = [\"a\", true]\n", at(2, 16),
       "invalid type: boolean `true`, expected a string"},
      {"date where a string is wanted", "[ports.lab]\nmatch = { vid = 1 }\nprompt = 1979-05-27\n", at(3, 10),
       "invalid type: datetime `1979-05-27`, expected a string"},
      {"rule as a string", "[policy]\nallow = [\"x\"]\n", at(2, 10), "invalid type: string \"x\", expected struct Rule"},
      {"rules not a list", "[policy]\ndeny = 1\n", at(2, 8), "invalid type: integer `1`, expected a sequence"},
      {"negative rate", "[policy.rate]\ntxn_per_min = -1\nbytes_per_min = 5\n", at(2, 15),
       "invalid value: integer `-1`, expected u32"},
      {"agent as a string", "[agents]\nclaude = \"trusted\"\n", at(2, 10),
       "invalid type: string \"trusted\", expected struct AgentPolicy"},
      {"packs not a list", "[policy]\npacks = \"ctrl-c\"\n", at(2, 9),
       "invalid type: string \"ctrl-c\", expected a sequence"},
      {"mode not a string", "[policy]\nmode = 1\n", at(2, 8), "invalid type: integer `1`, expected a string"},

      {"action in upper case", "[policy]\ndefault = \"Deny\"\n", at(2, 11),
       "unknown variant `Deny`, expected one of `allow`, `ask`, `deny`"},
      {"lines word", "[policy]\nlines = \"never\"\n", at(2, 9),
       "unknown variant `never`, expected one of `allow`, `ask`, `deny`"},
      {"unattended word", "[policy]\nunattended = \"nobody\"\n", at(2, 14),
       "unknown variant `nobody`, expected one of `policy`, `allowlist`, `observe`"},
      {"trust word", "[agents.claude]\ntrust = \"Trusted\"\n", at(2, 9),
       "unknown variant `Trusted`, expected one of `read-only`, `ask`, `trusted`"},
      {"word as a table", "[policy]\ndefault = { deny = {} }\n", at(2, 11), "invalid type: map, expected a string"},
      {"nan where an integer is wanted", "[defaults]\nbaud = nan\n", at(2, 8),
       "invalid type: floating point `NaN`, expected u32"},
      {"negative infinity", "[defaults]\nbaud = -inf\n", at(2, 8), "invalid type: floating point `-inf`, expected u32"},
      {"negative zero", "[defaults]\nbaud = -0.0\n", at(2, 8), "invalid type: floating point `-0.0`, expected u32"},
      {"large float written out", "[defaults]\nbaud = 1e20\n", at(2, 8),
       "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {"small float", "[defaults]\nbaud = 0.1\n", at(2, 8), "invalid type: floating point `0.1`, expected u32"},
      {"string with a quote", "[defaults]\nbaud = 'a\"b'\n", at(2, 8),
       "invalid type: string \"a\\\"b\", expected u32"},
      {"word neither text nor table", "[policy]\ndefault = 1\n", at(2, 11), "wanted string or table"},
      {"port policy word", "[ports.lab]\nmatch = { vid = 1 }\n[ports.lab.policy]\nlines = \"Ask\"\n", at(4, 9),
       "unknown variant `Ask`, expected one of `allow`, `ask`, `deny`"},

      {"syntax: unterminated string", "[defaults]\nbaud = \"9600\n", syntax_at(2, 13), ""},
      {"syntax: key defined twice", "[defaults]\nbaud = 1\nbaud = 2\n", syntax_at(3, 8), ""},
      {"syntax: table defined twice", "[ports.a]\nmatch = {vid = 1}\n[ports.a]\n", syntax_at(3, 1), ""},
  };
  for (const auto& c : cases) {
    auto got = parse_error(c.text);
    // EXPECT rather than ASSERT, so one wrong case does not keep the rest of the table from being
    // checked.
    EXPECT_EQ(got.head, c.head) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.message, c.message) << c.name;
    }
  }
}

// Compares complete error texts, including the quoted source line and the carets that
// parse_error() discards. The carets span the whole value: six for `"0403"` with its quotes, four
// for `true`.
TEST(ConfigReader, FramesTheFaultWithItsLine) {
  auto r = Config::parse("[ports.lab]\nmatch = { vid = \"0403\", pid = 1 }\n");
  // The error may be read only from a failed result, so an accepted text has to end the test here.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid configuration at line 2, column 17\n"
            "  |\n"
            "2 | match = { vid = \"0403\", pid = 1 }\n"
            "  |                 ^^^^^^\n"
            "invalid type: string \"0403\", expected u16");

  // Columns count characters, not bytes; the gutter grows with the line number.
  std::string text(9, '\n');
  text += "[ports.\"\u00e9\u00e9\"]\nmatch = { vid = 1 }\nbaud = true\n";
  r = Config::parse(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid configuration at line 12, column 8\n"
            "   |\n"
            "12 | baud = true\n"
            "   |        ^^^^\n"
            "invalid type: boolean `true`, expected u32");
}

// Each text holds two faults, or one fault and a later one in another table, arranged so that a
// reader walking in sorted order or in schema order would report the wrong one.
TEST(ConfigReader, FirstFaultInFileOrderWins) {
  // toml++ keeps tables sorted; the reader walks them in the order of the file.
  EXPECT_EQ(parse_error("[ports.zed]\nmatch = {vid = \"x\"}\n[ports.alpha]\nbaud = 1\n").head, at(2, 16));
  EXPECT_EQ(parse_error("[ports.zed]\nmatch = {vid = \"x\"}\n[ports.alpha]\nbaud = 1\n").message,
            "invalid type: string \"x\", expected u16");
  // `defaults` precedes `remote` both alphabetically and in the schema's own list, so naming `zzz`
  // shows that top-level tables too are taken as written.
  EXPECT_EQ(parse_error("[remote]\nzzz = 1\n[defaults]\naaa = 1\n").message,
            "unknown field `zzz`, expected one of `http_port`, `owners`, `viewers`, `rfc2217`, `rfc2217_bind`, `sessions_per_token`");
  // Both keys are unknown and `aa` sorts first, yet `zz` is the one reported. The valid `match`
  // comes last, so it plays no part in the result.
  EXPECT_EQ(parse_error("[ports.lab]\nzz = 1\naa = 2\nmatch = {vid = 1}\n").message,
            "unknown field `zz`, expected " + PORT_KEYS);
  // An unknown key is reported before the missing `match` of the same table.
  EXPECT_EQ(parse_error("[ports.lab]\nbaud = 1\nspeed = 2\n").message, "unknown field `speed`, expected " + PORT_KEYS);
  // Inside a match, keys in file order too.
  EXPECT_EQ(parse_error("[ports.lab]\nmatch = { vid = -1, pid = \"x\" }\n").message,
            "invalid value: integer `-1`, expected u16");
  // The mirror of the text before it. With `vid` first, sorting would have picked `pid`; with
  // `pid` first, the schema order, which lists `vid` before `pid`, would have picked `vid`.
  // Together the two leave file order as the rule.
  EXPECT_EQ(parse_error("[ports.lab]\nmatch = { pid = \"x\", vid = -1 }\n").message,
            "invalid type: string \"x\", expected u16");
}

// Two levels of absence: a text with no settings at all, then a port holding nothing but its
// required `match`. Optional port settings must read as unset, so that code using them can tell
// "not written" from a written value.
TEST(ConfigReader, AbsentKeysTakeTheirDefaults) {
  // An empty text, a table header with no keys, and a text of comment and blank line must give the
  // same result. The header alone must not count as a setting.
  for (const char* text : {"", "[defaults]\n", "# nothing\n\n"}) {
    auto c = Config::parse(text);
    ASSERT_TRUE(c) << c.error();
    // Comparing with a default-constructed Config covers the whole record. The checks that follow
    // pin the actual default values, which this comparison would miss if the default itself
    // changed.
    EXPECT_EQ(*c, Config{}) << text;
    EXPECT_EQ(c->defaults.baud, 115200u);
    EXPECT_TRUE(c->ports.empty());
    EXPECT_TRUE(c->agents.empty());
    EXPECT_FALSE(c->remote.http_port);
    // The limit is read through session_limit(), which gives 16 when `sessions_per_token` is
    // absent. ReadsEveryKey checks the other side, where a written 4 is returned as 4.
    EXPECT_EQ(c->remote.session_limit(), 16);
    EXPECT_EQ(c->policy, zarv_policy::PolicyConfig{});
  }

  // `match` cannot be left out: a port without it is refused with "missing field `match`". This is
  // therefore about the shortest port that parses.
  auto c = Config::parse("[ports.lab]\nmatch = { vid = 1 }\n");
  ASSERT_TRUE(c) << c.error();
  const auto& lab = c->ports.at("lab");
  EXPECT_FALSE(lab.autostart);
  // The port's speed stays unset even though the defaults table has 115200. The parser does not
  // copy that value into the port, so falling back to it is left to whoever uses the record.
  EXPECT_FALSE(lab.baud);
  EXPECT_FALSE(lab.eol);
  EXPECT_FALSE(lab.policy);
  EXPECT_TRUE(lab.redact.empty());
  EXPECT_FALSE(lab.usb_recovery);
}

// A complete configuration in which each key of the schema is written at least once, checked field
// by field. A new key belongs both in the text and in the checks, or a reader that drops it would
// still pass.
TEST(ConfigReader, ReadsEveryKey) {
  // In a raw string the backslashes reach the TOML parser untouched. The listener settings must
  // also satisfy the rules for `[remote]`: 8080, 4000 and 4001 differ and are at least 1024, and
  // `lab` and `Zed` are ports configured further down.
  const char* text = R"(
[defaults]
baud = 0o7020    # 3600 in octal

[policy]
default = "deny"
packs = []
lines = "allow"
unattended = "observe"
mode = "observe"
rate = { txn_per_min = 10, bytes_per_min = 0x100 }
[[policy.allow]]
principal = "claude*"
kind = "exec"
context = "linux"
payload = "^ls"
unless = ";"
[[policy.ask]]

[remote]
http_port = 8080
owners = ["alice"]
viewers = ["bob", "alice"]
rfc2217 = { lab = 4000, Zed = 4001 }
rfc2217_bind = "::1"
sessions_per_token = 4

[ports.lab]
match = { serial = "A1", vid = 0x0403, pid = 0x6001, location = 0x14110000, interface = 2, path = "ttyUSB0" }
description = "bench router"
baud = 1_000_000
autostart = true
eol = "crlf"
prompt = '\$ $'
pacing = "echo"
reset = "arduino"
bootloader = "D0|W0.5|D1"
redact = ["secret", "token=\\S+"]

[ports.lab.usb_recovery]
usb2_hub = 0x14100000
usb3_hub = 0x14200000
port = 1

[ports.lab.policy]
lines = "deny"
[[ports.lab.policy.deny]]
kind = "reset"

[ports.Zed]
match = { serial = "Z" }

[agents.claude]
trust = "trusted"
ports = ["lab"]
[agents.codex]
)";
  auto c = Config::parse(text);
  ASSERT_TRUE(c) << c.error();
  // 0o7020 is 7 × 512 + 2 × 8 = 3600, so the octal prefix was honoured.
  EXPECT_EQ(c->defaults.baud, 3600u);

  using namespace zarv_policy;
  EXPECT_EQ(c->policy.default_, Action::Deny);
  EXPECT_EQ(c->policy.packs, std::vector<std::string>{});
  EXPECT_EQ(c->policy.lines, Action::Allow);
  EXPECT_EQ(c->policy.unattended, Unattended::Observe);
  EXPECT_EQ(c->policy.mode, "observe");
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
  // and the comma inside would split the macro's arguments. 0x100 arrives as 256.
  EXPECT_EQ(c->policy.rate, (Rate{10, 256}));
  ASSERT_EQ(c->policy.allow.size(), 1u);
  // The values follow the member order of Rule, and five different strings are used so that two
  // swapped fields would be noticed.
  EXPECT_EQ(c->policy.allow[0], (Rule{"claude*", "exec", "linux", "^ls", ";"}));
  ASSERT_EQ(c->policy.ask.size(), 1u);
  // A bare `[[policy.ask]]` still adds an element. None of a rule's keys is required, so it equals
  // a default-constructed Rule.
  EXPECT_EQ(c->policy.ask[0], Rule{});

  EXPECT_EQ(c->remote.http_port, 8080);
  EXPECT_EQ(c->remote.owners, std::vector<std::string>{"alice"});
  EXPECT_EQ(c->remote.viewers, (std::vector<std::string>{"bob", "alice"}));
  EXPECT_EQ(c->remote.session_limit(), 4);
  ASSERT_EQ(c->remote.rfc2217.size(), 2u);
  // The text writes `lab` before `Zed`, but the map is ordered by bytes, and `Z` (0x5A) comes
  // before `l` (0x6C).
  EXPECT_EQ(c->remote.rfc2217.begin()->first, "Zed");
  EXPECT_EQ(c->remote.rfc2217.at("lab"), 4000);
  EXPECT_EQ(c->remote.rfc2217_bind, "::1");
  EXPECT_EQ(c->remote.rfc2217_bind_address(), "::1");

  const auto& lab = c->ports.at("lab");
  EXPECT_EQ(lab.match.serial, "A1");
  EXPECT_EQ(lab.match.vid, 0x0403);
  EXPECT_EQ(lab.match.pid, 0x6001);
  EXPECT_EQ(lab.match.location, 0x14110000u);
  EXPECT_EQ(lab.match.interface, 2);
  EXPECT_EQ(lab.match.path, "ttyUSB0");
  EXPECT_EQ(lab.description, "bench router");
  EXPECT_EQ(lab.baud, 1000000u);
  EXPECT_TRUE(lab.autostart);
  EXPECT_EQ(lab.eol, "crlf");
  // The file writes this in single quotes, where TOML has no escapes, so the backslash is kept:
  // the value is the four characters `\$ $`. The `redact` pattern is in double quotes, where `\\S`
  // becomes `\S`. Both end up with one backslash.
  EXPECT_EQ(lab.prompt, "\\$ $");
  EXPECT_EQ(lab.pacing, "echo");
  EXPECT_EQ(lab.reset, "arduino");
  EXPECT_EQ(lab.bootloader, "D0|W0.5|D1");
  EXPECT_EQ(lab.redact, (std::vector<std::string>{"secret", "token=\\S+"}));
  // The record is dereferenced on the next line, so an absent one has to stop the test first. The
  // same goes for the port's policy below.
  ASSERT_TRUE(lab.usb_recovery);
  EXPECT_EQ(*lab.usb_recovery, (zarv_serial::recovery::UsbRecovery{0x14100000, 0x14200000, 1}));
  ASSERT_TRUE(lab.policy);
  // The port's policy is a record of its own: it denies lines while the global policy allows them,
  // and holds just its own `deny` rule. Neither is merged into the other while parsing.
  EXPECT_EQ(lab.policy->lines, Action::Deny);
  ASSERT_EQ(lab.policy->deny.size(), 1u);
  EXPECT_EQ(lab.policy->deny[0].kind, "reset");
  // A copy made by clone() has to compare equal for a port with every setting filled in, which
  // would expose a field that clone() forgets.
  EXPECT_EQ(lab.clone(), lab);

  EXPECT_EQ(c->agents.at("claude").trust, Trust::Trusted);
  EXPECT_EQ(c->agents.at("claude").ports, std::vector<std::string>{"lab"});
  // An agent with a bare header and no keys is still listed, with the default policy; `at` would
  // throw and fail the test if the empty table were skipped.
  EXPECT_EQ(c->agents.at("codex"), AgentPolicy{});
}

// Neither the spelling of a number nor the form of the table may show in the result. 0x0403, 1027
// and 0b10000000011 (1024 + 3) are one value, as are 0x6001, 24577 and 0o60001 (6 × 4096 + 1).
TEST(ConfigReader, HexAndDecimalMatchesReadTheSame) {
  auto inline_form = Config::parse("[ports.lab]\nmatch = { vid = 0x0403, pid = 0x6001 }\n");
  auto table_form = Config::parse("[ports.lab.match]\nvid = 1027\npid = 24577\n");
  ASSERT_TRUE(inline_form && table_form);
  EXPECT_EQ(inline_form->ports.at("lab").match, table_form->ports.at("lab").match);
  auto binary = Config::parse("[ports.lab]\nmatch = { vid = 0b10000000011, pid = 0o60001 }\n");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->ports.at("lab").match, inline_form->ports.at("lab").match);
}

// Walking the ports gives a fixed order that depends on neither the file nor a locale: capitals
// precede small letters, so `Zed` comes before `alpha`, and agent `B` before `b`.
TEST(ConfigReader, NamesAreKeptInByteOrder) {
  auto c = Config::parse(
      "[ports.beta]\nmatch = {vid = 1}\n[ports.alpha]\nmatch = {vid = 2}\n[ports.Zed]\nmatch = {vid = 3}\n"
      "[agents.b]\n[agents.B]\n");
  ASSERT_TRUE(c) << c.error();
  std::vector<std::string> names;
  for (const auto& [name, _] : c->ports) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "beta"}));
  EXPECT_EQ(c->agents.begin()->first, "B");
  // A name holding a dot is one port when quoted.
  c = Config::parse("[ports.\"lab.2\"]\nmatch = {vid = 1}\n");
  // Without the quotes, `[ports.lab.2]` would be read as a key `2` inside port `lab` and refused
  // as an unknown field.
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->ports.contains("lab.2"));
}

TEST(ConfigReader, TheBindAddressIsTheWrittenOneWhenItIsAnAddress) {
  // `written` is optional because unset and empty are different inputs, though both end at the
  // same address.
  struct Case {
    std::optional<std::string> written;
    std::string bound;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"192.168.1.20", "192.168.1.20"},
      {"::", "::"},
      {"fe80::1", "fe80::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"10.0.0.1 ", "127.0.0.1"},
      {" 10.0.0.1", "127.0.0.1"},
      {"10.0.0", "127.0.0.1"},
      {"[::1]", "127.0.0.1"},
      {"fe80::1%eth0", "127.0.0.1"},
      {std::string("10.0.0.1\0x", 10), "127.0.0.1"},
      {"", "127.0.0.1"},
  };
  for (const auto& k : cases) {
    // The field is set directly instead of through Config::parse, which refuses most of these
    // spellings before a record exists.
    zarv_daemon::config::RemoteConfig r;
    r.rfc2217_bind = k.written;
    EXPECT_EQ(r.rfc2217_bind_address(), k.bound) << k.written.value_or("<unset>");
  }
}

// Listeners the daemon could not all bind are refused where they are written, with the texts
// the remote-access settings editor gives the same mistakes (one rule for both; the table of
// both side by side is in the settings editor's tests). The ports they name are configured
// after the table.
TEST(ConfigReader, ListenersTheDaemonCannotServeAreRefused) {
  // Appended after the text of a case, so the `[remote]` lines keep the positions the table
  // expects. It defines the ports the entries name; without them a case would fail with "no port
  // named ..." instead of the fault it is about.
  const std::string ports = "[ports.lab]\nmatch = {vid = 1}\n[ports.gw]\nmatch = {vid = 2}\n[ports.zed]\n"
                            "match = {vid = 3}\n[ports.ab]\nmatch = {vid = 4}\n[ports.a]\nmatch = {vid = 5}\n"
                            "[ports.b]\nmatch = {vid = 6}\n";
  struct Case {
    const char* name;
    std::string text;
    std::string head;  // "" for a text that is accepted
    std::string message;
  };
  const Case cases[] = {
      {"two entries on one TCP port", "[remote]\nrfc2217 = { lab = 4000, gw = 4000 }\n", at(2, 30),
       "lab and gw both use TCP port 4000"},
      {"the later one in the file is named second", "[remote.rfc2217]\nzed = 4000\ngw = 4001\nab = 4000\n",
       at(4, 6), "zed and ab both use TCP port 4000"},
      {"an entry on the web port", "[remote]\nrfc2217 = { lab = 7340 }\nhttp_port = 7340\n", at(2, 19),
       "lab: TCP port 7340 is the web port"},
      {"a host name as the bind", "[remote]\nrfc2217_bind = \"localhost\"\n", at(2, 16),
       "`localhost` isn't an IP address"},
      {"an address and a space", "[remote]\nrfc2217 = { lab = 4000 }\nrfc2217_bind = \"10.0.0.1 \"\n", at(3, 16),
       "`10.0.0.1 ` isn't an IP address"},
      {"an empty bind", "[remote]\nrfc2217_bind = \"\"\n", at(2, 16), "`` isn't an IP address"},
      {"an address with a zone", "[remote]\nrfc2217_bind = \"fe80::1%eth0\"\n", at(2, 16),
       "`fe80::1%eth0` isn't an IP address"},
      {"a clash before a bad bind is the one reported",
       "[remote]\nrfc2217_bind = \"lab.local\"\nrfc2217 = { a = 4000, b = 4000 }\n", at(3, 27),
       "a and b both use TCP port 4000"},

      {"ports of their own, an IPv4 bind", "[remote]\nhttp_port = 7340\nrfc2217 = { a = 4000, b = 4001 }\n"
       "rfc2217_bind = \"0.0.0.0\"\n", "", "<accepted>"},
      {"an IPv6 bind", "[remote]\nrfc2217 = { a = 4000 }\nrfc2217_bind = \"::ffff:127.0.0.1\"\n", "", "<accepted>"},
      {"a web port and no entries", "[remote]\nhttp_port = 4000\n", "", "<accepted>"},
      {"a web port below 1024", "[remote]\nhttp_port = 80\n", at(2, 13), "web port 80: use 1024 or above"},
      {"the web port 0", "[remote]\nhttp_port = 0\n", at(2, 13), "web port 0: use 1024 or above"},
      {"an entry below 1024", "[remote]\nrfc2217 = { lab = 1023 }\n", at(2, 19), "lab: TCP port 1023: use 1024 or above"},
      {"an entry for no port", "[remote]\nrfc2217 = { nosuchport = 4000 }\n", at(2, 26), "no port named nosuchport"},
  };
  for (const auto& c : cases) {
    Framed f = parse_error(c.text + ports);
    // Both parts are compared for accepted texts too. An error without a place also has an empty
    // head, and the "<accepted>" message is what tells the two apart.
    EXPECT_EQ(f.head, c.head) << c.name;
    EXPECT_EQ(f.message, c.message) << c.name;
  }
}

// Damaged variants of a complete file are refused or accepted, never anything worse.
TEST(ConfigReader, SurvivesDamagedText) {
  // Uses tables, arrays of tables, inline tables, hex numbers and escapes, so that random damage
  // can land in many kinds of syntax.
  const std::string good = R"([defaults]
baud = 9600
[policy]
default = "ask"
[[policy.allow]]
kind = "exec"
payload = "^ls"
[remote]
rfc2217 = { lab = 4000 }
[ports.lab]
match = { vid = 0x0403, pid = 0x6001, location = 0x14130000 }
reset = "D0|W0.1|D1"
redact = ["k\\S+"]
usb_recovery = { usb2_hub = 0x14100000, usb3_hub = 0x14200000, port = 3 }
[agents.a]
trust = "trusted"
)";
  // The undamaged text must parse, or the rounds below would be exercising one early refusal over
  // and over. The second parse, for the message, runs only if the check fails.
  ASSERT_TRUE(Config::parse(good)) << Config::parse(good).error();
  // Mostly characters that open, close or separate TOML syntax, plus fragments of numbers. 0xff
  // can't occur in UTF-8, and 0xc3 needs a continuation byte after it, so these two also test
  // broken encoding.
  const std::string inserts[] = {"\"", "'", "[", "]", "{", "}", "=", "\n", ",", "#", ".", "0x", "-", "\xff", "\xc3",
                                 "\\", "\0", "\r", " ", "[[", "e9"};
  // A fixed start value makes a build repeat the same edits on each run, so a failing round can be
  // reproduced. It must not be zero: the shifts and XORs below would then yield zero for ever.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  // A xorshift generator: three shift-and-XOR steps on the captured state, which is both the
  // result and the input of the next call.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 600; ++round) {
    std::string text = good;
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // The + 1 lets an edit fall at the very end of the text, a position that both insert and
      // erase accept. It also keeps the divisor from being zero.
      size_t at = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0: text.insert(at, inserts[next() % std::size(inserts)]); break;
        // Removes one to eight bytes, fewer near the end. Three edits take away at most 24 bytes,
        // so the text can't become empty and the `% text.size()` in the next case has a nonzero
        // divisor.
        case 1: text.erase(at, 1 + next() % 8); break;
        default: text.insert(at, text.substr(next() % text.size(), next() % 16)); break;
      }
    }
    auto r = Config::parse(text);
    // Damage may leave a valid configuration, for instance when it falls in a name, so both
    // outcomes pass. What is required is that parse returns, and that a refusal says something.
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

}  // namespace
