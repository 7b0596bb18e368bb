// Every refusal of the text edits: its message, and that no text comes out.
#include <gtest/gtest.h>

#include <functional>

#include "daemon/edit/ports.h"
#include "daemon/edit/rules.h"

namespace {

using zarv_daemon::config::Match;
using zarv_proto::setup::PolicyFields;
using zarv_proto::setup::PortFields;
using zarv_proto::setup::RuleFields;
using Op = std::function<std::expected<std::string, std::string>(std::string_view)>;
namespace setup = zarv_daemon::setup;
namespace rules = zarv_daemon::rules;

// Feeds each text edit an input it must refuse and checks the error, then checks how rule values
// are quoted when written. A row pairs a config text with an Op, a ready-made edit that takes
// nothing but the text, so port, agent and policy edits run through the same loop. The edit
// helpers bind the arguments by value, which lets an Op outlive the call that made it. The second
// test goes the other way and loads what was written, to see that the value survives.
struct Refusal {
  const char* what;
  std::string text;
  Op op;
  std::string message;  // exact, or a prefix when it ends with "…"
};

const std::string LAB = "[ports.lab]\nmatch = { path = \"ttyUSB0\" }\n";
// The second port gives a rename something to collide with: lab can't become c.
const std::string TWO = LAB + "[ports.c]\nmatch = { path = \"ttyUSB1\" }\n";

// previous is the name a renamed port had before, and unset when the port isn't renamed. bind is
// the device match to write; without it an existing port keeps its own, while a new port is
// refused.
Op port_edit(std::string name, std::optional<std::string> previous, std::optional<Match> bind, PortFields f = {}) {
  return [=](std::string_view text) { return setup::set_port_text(text, name, previous, bind, f); };
}
Op agent_edit(std::string name, std::string trust) {
  return [=](std::string_view text) { return rules::set_agent_text(text, name, trust, {"lab"}); };
}
// The change is applied to fresh fields on each call, so the edit contains just what the row sets.
Op policy_edit(std::optional<std::string> port, std::function<void(PolicyFields&)> change) {
  return [=](std::string_view text) {
    PolicyFields p;
    change(p);
    return rules::set_policy_text(text, port, p);
  };
}
Match path(std::string p) {
  Match m;
  m.path = std::move(p);
  return m;
}
PortFields eol(std::string e) {
  PortFields f;
  f.eol = std::move(e);
  return f;
}

// Names are trimmed before they are checked and quoted: an agent called " a b " is reported as `a
// b`, and one of blanks as an empty name. Inline tables are refused for ports and their entries
// even though they are valid TOML. Some refusals come from validating the edited config rather
// than from the edit itself, such as eol CRLF in capitals, whose message names the port and the
// accepted words. Rows ending in an ellipsis leave out the detail that follows the fixed part.
std::vector<Refusal> refusals() {
  return {
      {"bad port name", LAB, port_edit("bad name", std::nullopt, path("x")),
       "`bad name`: a port name is letters, digits, `-`, `_` and `.`"},
      {"port name ..", LAB, port_edit("..", std::nullopt, path("x")),
       "`..`: a port name is letters, digits, `-`, `_` and `.`"},
      {"not TOML", "[ports\n", port_edit("lab", std::nullopt, path("x")), "the config file doesn't parse: …"},
      {"ports a number", "ports = 5\n", port_edit("lab", std::nullopt, path("x")), "`ports` in the config isn't a table"},
      {"ports inline", "ports = { lab = { match = { path = \"x\" } } }\n", port_edit("lab", std::nullopt, path("x")),
       "`ports` in the config isn't a table"},
      {"rename onto a port", TWO, port_edit("c", "lab", std::nullopt), "there is already a port named `c`"},
      {"previous missing", TWO, port_edit("d", "zz", std::nullopt), "no port named `zz`"},
      {"new without device", TWO, port_edit("d", std::nullopt, std::nullopt), "a new port needs a device to bind to"},
      {"entry not a table", "[ports]\nlab = 5\n", port_edit("lab", std::nullopt, path("x")),
       "`ports.lab` in the config isn't a table"},
      {"entry inline", "[ports]\nlab = { match = { path = \"x\" } }\n", port_edit("lab", std::nullopt, std::nullopt),
       "`ports.lab` in the config isn't a table"},
      {"validation", LAB, port_edit("lab", std::nullopt, std::nullopt, eol("CRLF")),
       "port `lab`: eol: `CRLF` (use cr, lf, crlf)"},
      {"remove missing", LAB, [](std::string_view t) { return setup::remove_port_text(t, "zz"); },
       "no port named `zz`"},
      {"remove from bad file", "ports = [1]\n", [](std::string_view t) { return setup::remove_port_text(t, "a"); },
       "`ports` in the config isn't a table"},
      {"agent name with space", LAB, agent_edit(" a b ", "trusted"),
       "`a b`: an agent name is letters, digits, `-`, `_`, `.` and `@`"},
      {"agent name empty", LAB, agent_edit("  ", "ask"), "``: an agent name is letters, digits, `-`, `_`, `.` and `@`"},
      {"agent name non-ASCII", LAB, agent_edit("bött", "ask"),
       "`bött`: an agent name is letters, digits, `-`, `_`, `.` and `@`"},
      {"trust word", LAB, agent_edit("bot", "Trusted"), "trust `Trusted`: use read-only, ask or trusted"},
      {"agents a number", "agents = 3\n", agent_edit("bot", "trusted"), "`agents` in the config isn't a table"},
      {"agent entry a string", "[agents]\nbot = \"x\"\n", agent_edit("bot", "trusted"),
       "`agents.bot` in the config isn't a table"},
      {"agent file not TOML", "x =\n", agent_edit("bot", "trusted"), "the config file doesn't parse: …"},
      {"policy port missing", LAB, policy_edit("zz", [](PolicyFields&) {}), "no port named `zz`"},
      {"policy not a table", LAB + "policy = 5\n", policy_edit("lab", [](PolicyFields& p) { p.mode = "shared"; }),
       "`policy` in the config isn't a table"},
      {"global policy not a table", "policy = \"x\"\n", policy_edit(std::nullopt, [](PolicyFields& p) { p.mode = "x"; }),
       "`policy` in the config isn't a table"},
      {"unknown pack", LAB,
       policy_edit(std::nullopt, [](PolicyFields& p) { p.packs = std::vector<std::string>{"no-such-pack"}; }),
       "policy: …"},
      {"bad rule pattern", LAB,
       policy_edit("lab", [](PolicyFields& p) { p.deny = {RuleFields{std::nullopt, "exec", std::nullopt, "(", std::nullopt}}; }),
       "port `lab`: policy: …"},
      {"bad default word", LAB, policy_edit(std::nullopt, [](PolicyFields& p) { p.default_action = "maybe"; }),
       "invalid configuration at line …"},
  };
}

TEST(Refusals, EachGivesItsMessageAndNoText) {
  for (const auto& r : refusals()) {
    auto out = r.op(r.text);
    // An edit that wrongly succeeds ends the test here, because error() may not be called on a
    // result that holds a value. Wrong messages are only noted, and the loop goes on.
    ASSERT_FALSE(out.has_value()) << r.what << " gave\n" << *out;
    if (r.message.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, so its length is taken from the
      // string and not assumed to be one.
      std::string prefix = r.message.substr(0, r.message.size() - std::string("…").size());
      EXPECT_TRUE(out.error().starts_with(prefix)) << r.what << ": " << out.error();
    } else {
      EXPECT_EQ(out.error(), r.message) << r.what;
    }
  }
}

// The rule values the policy editor writes read back as the same texts.
TEST(RuleText, ValuesReadBackAsWritten) {
  // value is the text in memory and written its TOML form. Both are C++ literals, so each
  // backslash meant for TOML is doubled here.
  struct Row {
    std::string value;
    std::string written;
  } rows[] = {
      {"^ls\\b", "'^ls\\b'"},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's\\d", "\"it's\\\\d\""},
      {"two\\nlines\n", "\"two\\\\nlines\\n\""},
      {"tab\\t\there", "'tab\\t\there'"},
      {"bell\\\x07", "\"bell\\\\\\u0007\""},
  };
  for (const auto& row : rows) {
    // A value with a backslash goes in single quotes, where TOML leaves backslashes alone, so
    // patterns stay readable. That isn't possible if it also holds a single quote, a line break or
    // another control character, since a literal string can't carry those; a tab is allowed. Such
    // values, and those without a backslash, get double quotes with escapes: it's\d is written
    // with its backslash doubled.
    EXPECT_EQ(rules::rule_value_text(row.value), row.written) << row.value;
    RuleFields r;
    r.payload = row.value;
    // The array is placed under a policy table so that the real loader reads it and not a parser
    // of the test's own.
    auto text = "[policy]\nallow = " + rules::rule_array_text({r}) + "\n";
    auto cfg = zarv_daemon::config::Config::parse(text);
    // Has to hold before the rule is looked at, since cfg is dereferenced next.
    ASSERT_TRUE(cfg.has_value()) << cfg.error() << "\n" << text;
    ASSERT_EQ(cfg->policy.allow.size(), 1u);
    EXPECT_EQ(cfg->policy.allow[0].payload, row.value);
  }
  RuleFields a;
  a.kind = "exec";
  a.payload = "^ls\\b";
  // Each rule takes a line of its own as an inline table, with kind before payload, unset fields
  // left out and a comma after the last rule too.
  EXPECT_EQ(rules::rule_array_text({a}), "[\n    { kind = \"exec\", payload = '^ls\\b' },\n]");
}

}  // namespace
