// Golden before/after files for every configuration edit: each output must equal its .after
// file, read with Python's tomllib with the intended values, and pass our own loader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "config/config.h"
#include "daemon/edit/ports.h"
#include "daemon/edit/rules.h"
#include "support.h"

namespace {

using namespace edit_test;
using zarv_daemon::config::Match;
using zarv_proto::setup::PolicyFields;
using zarv_proto::setup::PortFields;
using zarv_proto::setup::RuleFields;
using Op = std::function<std::expected<std::string, std::string>(std::string_view)>;
namespace setup = zarv_daemon::setup;
namespace rules = zarv_daemon::rules;

// JSON pointer into tomllib's reading, and the compact JSON expected there ("absent": none).
using Expect = std::vector<std::pair<std::string, std::string>>;

// Runs each configuration edit on a .before.toml file and checks the output in three ways: against
// the .after.toml file byte by byte, by values read with Python's tomllib, and with the daemon's
// own loader. A case names its file pair, the edit and the values to look up. Before the first
// parameterised test, SetUpTestSuite runs all the edits once and has one interpreter read the
// outputs; the tests then run their edit again and pick up the stored reading if the text is the
// same.
struct Case {
  std::string name;
  Op op;
  Expect expect;
};

// Without previous the edit works on the port of that name, or creates it when it doesn't exist;
// with previous it renames. An unset bind leaves the device match as it is.
Op set_port(std::string name, std::optional<std::string> previous, std::optional<Match> bind, PortFields f) {
  return [=](std::string_view text) { return setup::set_port_text(text, name, previous, bind, f); };
}
Op remove_port(std::string name) {
  return [=](std::string_view text) { return setup::remove_port_text(text, name); };
}
Op set_agent(std::string name, std::string trust, std::vector<std::string> ports) {
  return [=](std::string_view text) { return rules::set_agent_text(text, name, trust, ports); };
}
// No port means the global policy. An unset policy asks for the table to be removed.
Op set_policy(std::optional<std::string> port, std::optional<PolicyFields> p) {
  return [=](std::string_view text) { return rules::set_policy_text(text, port, p); };
}
// The policy as the policy request shows it for the text, changed by `change`.
Op round_trip_policy(std::function<void(PolicyFields&)> change) {
  // Reads the policy out of the text, changes it and writes all of it back, the way an editor does
  // that sends the full form. Whatever change leaves alone must come back as it was.
  return [=](std::string_view text) -> std::expected<std::string, std::string> {
    auto cfg = zarv_daemon::config::Config::parse(text);
    if (!cfg) return std::unexpected(cfg.error());
    auto f = rules::fields(cfg->policy);
    change(f);
    return rules::set_policy_text(text, std::nullopt, f);
  };
}

PolicyFields policy_with(const std::function<void(PolicyFields&)>& f) {
  PolicyFields p;
  f(p);
  return p;
}

RuleFields rule(std::optional<std::string> kind, std::optional<std::string> payload,
                std::optional<std::string> context = std::nullopt) {
  RuleFields r;
  r.kind = std::move(kind);
  r.payload = std::move(payload);
  r.context = std::move(context);
  return r;
}

// Called for the test parameters and again in SetUpTestSuite, so it must give the same cases each
// time. A name doubles as the stem of the two golden files.
std::vector<Case> cases() {
  std::vector<Case> c;

  PortFields router;
  router.description = "Bench router";
  router.baud = 115200;
  router.eol = "lf";
  router.prompt = "^root@.*# $";
  router.pacing = "echo";
  router.redact = {"secret\\d+", "pw=\\S+"};
  // These values are the ones already in the file, so the output must equal the input; the last
  // test compares the two files.
  c.push_back({"port-same-values", set_port("router", std::nullopt, std::nullopt, router),
               {{"/ports/router/baud", "115200"}, {"/ports/router/policy/default", "\"deny\""}}});

  // Setting a field to its default removes the key instead of writing it: cr, auto and false all
  // end up absent. Values are trimmed first, so " cr " counts as cr, and a blank reset is the same
  // as none.
  PortFields defaults;
  defaults.eol = " cr ";
  defaults.pacing = "auto";
  defaults.autostart = false;
  defaults.reset = "  ";
  PortFields other;
  other.eol = "  lf ";
  other.pacing = "";
  // Two edits in a row: the second works on the output of the first, so the after file shows both.
  // A failed first edit is passed on as the result.
  c.push_back({"port-defaults-removed",
               [=](std::string_view text) -> std::expected<std::string, std::string> {
                 auto first = setup::set_port_text(text, "lab", std::nullopt, std::nullopt, defaults);
                 if (!first) return first;
                 return setup::set_port_text(*first, "other", std::nullopt, std::nullopt, other);
               },
               {{"/ports/lab/eol", "absent"},
                {"/ports/lab/pacing", "absent"},
                {"/ports/lab/autostart", "absent"},
                {"/ports/lab/reset", "absent"},
                {"/ports/other/eol", "\"lf\""}}});

  PortFields baud;
  baud.baud = 115200;
  c.push_back({"port-baud-comment", set_port("lab", std::nullopt, std::nullopt, baud), {{"/ports/lab/baud", "115200"}}});

  PortFields redact_a;
  // Blank patterns are dropped, which leaves x here. In redact_b nothing remains, so the key goes
  // away instead of becoming an empty list.
  redact_a.redact = {"  ", "x"};
  PortFields redact_b;
  redact_b.description = "keep me";
  redact_b.redact = {" ", ""};
  c.push_back({"port-redact-blank",
               [=](std::string_view text) -> std::expected<std::string, std::string> {
                 auto first = setup::set_port_text(text, "a", std::nullopt, std::nullopt, redact_a);
                 if (!first) return first;
                 return setup::set_port_text(*first, "b", std::nullopt, std::nullopt, redact_b);
               },
               {{"/ports/a/redact", "[\"x\"]"}, {"/ports/b/redact", "absent"}, {"/ports/b/description", "\"keep me\""}}});

  PortFields renamed;
  renamed.description = "board A";
  // A rename has to follow the name wherever the config uses it: the port table, the agents' port
  // lists and the RFC 2217 entries. If one were missed, it would still point to a port that no
  // longer exists.
  c.push_back({"port-rename", set_port("b", "a", std::nullopt, renamed),
               {{"/ports/b/match/path", "\"ttyUSB0\""},
                {"/ports/a", "absent"},
                {"/agents/bot/ports", "[\"b\",\"c\"]"},
                {"/agents/other/ports", "[\"c\"]"},
                {"/remote/rfc2217/b", "2217"},
                {"/remote/rfc2217/a", "absent"}}});

  PortFields keep_x;
  keep_x.description = "x";
  // The new name has a dot and must be written as a quoted key, or TOML would read it as two
  // nested keys. The policy below the port moves along, and both mentions of a in the agent's list
  // are renamed, so the duplicate stays.
  c.push_back({"port-rename-subtables", set_port("my.b", "a", std::nullopt, keep_x),
               {{"/ports/my.b/match/path", "\"ttyUSB0\""},
                {"/ports/my.b/policy/default", "\"deny\""},
                {"/ports/a", "absent"},
                {"/agents/bot/ports", "[\"z\",\"my.b\",\"my.b\"]"}}});

  // TOML gets these in hex, but the JSON reading shows them in decimal: 0x0403 is 1027 and 0x6001
  // is 24577.
  Match ftdi;
  ftdi.vid = 0x0403;
  ftdi.pid = 0x6001;
  ftdi.serial = "A1";
  PortFields fresh;
  fresh.baud = 115200;
  // True isn't the default, so it is written out, unlike false in the defaults case.
  fresh.autostart = true;
  fresh.description = "  new board ";
  c.push_back({"port-new-no-ports", set_port("lab", std::nullopt, ftdi, fresh),
               {{"/ports/lab/match", "{\"pid\":24577,\"serial\":\"A1\",\"vid\":1027}"},
                {"/ports/lab/autostart", "true"},
                {"/ports/lab/description", "\"new board\""},
                {"/agents/bot/trust", "\"read-only\""}}});

  Match by_path;
  by_path.path = "ttyUSB7";
  // Adding c must not cut b off from its policy, which is why b's default is looked up as well.
  c.push_back({"port-new-after-last", set_port("c", std::nullopt, by_path, PortFields{}),
               {{"/ports/c/match/path", "\"ttyUSB7\""}, {"/ports/b/policy/default", "\"ask\""}}});

  // Removing b also drops its RFC 2217 entry, but the agent's list still names b. A rename
  // rewrites that list; a removal leaves it alone.
  c.push_back({"port-remove", remove_port("b"),
               {{"/ports/b", "absent"}, {"/remote/rfc2217/b", "absent"}, {"/agents/bot/ports", "[\"a\",\"b\"]"}}});

  PortFields lab;
  lab.description = "lab board";
  // The match is compared as a whole, so a key left over from an earlier match would fail the
  // case.
  c.push_back({"port-bind-over-subtable", set_port("lab", std::nullopt, ftdi, lab),
               {{"/ports/lab/match", "{\"pid\":24577,\"serial\":\"A1\",\"vid\":1027}"},
                {"/ports/lab/description", "\"lab board\""}}});

  c.push_back({"port-dotted-name", set_port("my.board", std::nullopt, by_path, PortFields{}),
               {{"/ports/my.board/match/path", "\"ttyUSB7\""}}});

  PortFields crlf;
  crlf.baud = 115200;
  crlf.description = "CR LF kept";
  c.push_back({"port-crlf",
               [=](std::string_view text) -> std::expected<std::string, std::string> {
                 // The rename comes first, so the policy edit has to use the new name, bench. The
                 // JSON can't show line endings; the comparison with the after file does that.
                 auto first = setup::set_port_text(text, "bench", "lab", std::nullopt, crlf);
                 if (!first) return first;
                 return rules::set_policy_text(*first, "bench", policy_with([](PolicyFields& p) {
                   p.default_action = "deny";
                   p.allow = {rule("exec", "^ls\\b")};
                 }));
               },
               {{"/ports/bench/baud", "115200"},
                {"/agents/bot/ports", "[\"bench\"]"},
                {"/ports/bench/policy/allow/0/payload", "\"^ls\\\\b\""}}});

  PortFields dotted;
  dotted.baud = 115200;
  // The match must survive beside the new baud, which shows that the edit found the existing port
  // and didn't start a second one.
  c.push_back({"port-header-less", set_port("lab", std::nullopt, std::nullopt, dotted),
               {{"/ports/lab/baud", "115200"}, {"/ports/lab/match/path", "\"ttyUSB0\""}}});

  // Agents.
  c.push_back({"agent-ask-removes-last", set_agent("bot", "ask", {"lab"}), {{"/agents", "absent"}}});
  // ask is what an agent gets without an entry, so choosing it deletes the entry. The name is
  // trimmed first, and the other agents keep theirs.
  c.push_back({"agent-ask-keeps-others", set_agent(" bot ", "ask", {}),
               {{"/agents/bot", "absent"}, {"/agents/alpha/trust", "\"read-only\""}, {"/agents/zed/trust", "\"trusted\""}}});
  c.push_back({"agent-ask-unknown", set_agent("nobody", "ask", {}), {{"/agents/nobody", "absent"}}});
  // A port list goes with trusted; for read-only the lab given here is not written.
  c.push_back({"agent-read-only", set_agent("bot", "read-only", {"lab"}),
               {{"/agents/bot/trust", "\"read-only\""}, {"/agents/bot/ports", "absent"}}});
  // Port names are trimmed and blank ones dropped, leaving a and b.
  c.push_back({"agent-trusted-ports", set_agent("bot", "trusted", {" a ", "", "b"}),
               {{"/agents/bot/trust", "\"trusted\""}, {"/agents/bot/ports", "[\"a\",\"b\"]"}}});
  // An empty list means no limit to certain ports, so the key is left out and not written as an
  // empty array.
  c.push_back({"agent-trusted-everywhere", set_agent("bot", "trusted", {}),
               {{"/agents/bot/trust", "\"trusted\""}, {"/agents/bot/ports", "absent"}}});
  // A bare TOML key can't contain @, so this name has to be quoted.
  c.push_back({"agent-remote", set_agent("claude@ssh", "trusted", {"lab"}),
               {{"/agents/claude@ssh/ports", "[\"lab\"]"}, {"/agents/local/trust", "\"read-only\""}}});

  // Policy.
  c.push_back({"policy-same-rules", round_trip_policy([](PolicyFields& f) { f.default_action = " deny "; }),
               {{"/policy/default", "\"deny\""},
                {"/policy/allow/0/payload", "\"^ls\\\\b\""},
                {"/policy/deny/1/kind", "\"ctrl\""}}});
  c.push_back({"policy-blank-rules",
               round_trip_policy([](PolicyFields& f) {
                 // A rule with nothing but blank fields is dropped. It was the whole deny list, so
                 // the key disappears too.
                 f.deny = {RuleFields{" ", "", std::nullopt, "  ", std::nullopt}};
                 // Kind and payload are trimmed and the empty last field is left out, so the rule
                 // is written with two keys.
                 f.allow.push_back(RuleFields{std::nullopt, " exec ", std::nullopt, " ^cat ", ""});
               }),
               {{"/policy/deny", "absent"},
                {"/policy/allow/1", "{\"kind\":\"exec\",\"payload\":\"^cat\"}"}}});
  // Fields that are all unset remove the port's policy table, rather than leaving an empty one.
  c.push_back({"policy-port-cleared", set_policy("lab", PolicyFields{}),
               {{"/ports/lab/policy", "absent"}, {"/ports/other/match/path", "\"ttyUSB1\""}}});
  c.push_back({"policy-global-removed", set_policy(std::nullopt, std::nullopt),
               {{"/policy", "absent"}, {"/ports/lab/match/path", "\"ttyUSB0\""}}});
  // An empty list of packs is a setting of its own and is written as []. The next case leaves
  // packs unset, which removes the key.
  c.push_back({"policy-packs-empty", round_trip_policy([](PolicyFields& f) { f.packs = std::vector<std::string>{}; }),
               {{"/policy/packs", "[]"}}});
  c.push_back({"policy-packs-absent", round_trip_policy([](PolicyFields& f) { f.packs.reset(); }),
               {{"/policy/packs", "absent"}, {"/policy/lines", "\"deny\""}}});
  c.push_back({"policy-new-rules",
               set_policy("lab", policy_with([](PolicyFields& p) {
                 // One value for each way of quoting: a backslash alone, double quotes, and a
                 // backslash together with a single quote.
                 p.allow = {rule("exec", "^ls\\b"), rule("exec", "say \"hi\"", "linux"), rule(std::nullopt, "it's\\d")};
                 p.unattended = " allowlist ";
               })),
               {{"/ports/lab/policy/allow/0/payload", "\"^ls\\\\b\""},
                {"/ports/lab/policy/allow/1/payload", "\"say \\\"hi\\\"\""},
                {"/ports/lab/policy/allow/2/payload", "\"it's\\\\d\""},
                {"/ports/lab/policy/unattended", "\"allowlist\""}}});
  // The new rate is compared as a whole, and mode is checked because it must still belong to
  // policy once the rate is replaced.
  c.push_back({"policy-rate-over-subtable",
               round_trip_policy([](PolicyFields& f) { f.rate = zarv_proto::setup::RateFields{30, 8192}; }),
               {{"/policy/rate", "{\"bytes_per_min\":8192,\"txn_per_min\":30}"}, {"/policy/mode", "\"shared\""}}});
  c.push_back({"policy-port-new", set_policy("lab", policy_with([](PolicyFields& p) {
                 p.default_action = "deny";
                 p.packs = std::vector<std::string>{"ctrl-c"};
               })),
               {{"/ports/lab/policy/default", "\"deny\""}, {"/ports/lab/policy/packs", "[\"ctrl-c\"]"}}});
  return c;
}

// Python's readings of every case's output, taken by one interpreter for the whole suite
// (starting one per case cost most of the suite's time): the output text and its reading.
std::map<std::string, std::pair<std::string, std::string>>& readings() {
  static std::map<std::string, std::pair<std::string, std::string>> r;
  return r;
}

class Golden : public ::testing::TestWithParam<Case> {
 public:
  static void SetUpTestSuite() {
    std::vector<std::string> names, outs;
    for (const Case& c : cases()) {
      auto out = c.op(read_file(data_dir() / "golden" / (c.name + ".before.toml")));
      // A failed edit is skipped here and reported by its own test, which runs it again.
      if (!out) continue;
      names.push_back(c.name);
      outs.push_back(*out);
    }
    auto json = tomllib_json_all(outs);
    // Names and outputs grow together, so index i means the same case in both, and the readings
    // are taken in that order too. The text is stored with its reading so that a test can tell
    // whether the reading belongs to its output.
    for (size_t i = 0; i < names.size(); ++i) readings()[names[i]] = {outs[i], json[i]};
  }

  // The reading of `out`: the suite's when it read this very text, else a reading of its own.
  static std::string reading(const std::string& name, const std::string& out) {
    // If the stored text differs, or there is none for the name, the output gets its own
    // interpreter run: slower, but never a reading of some other text.
    auto it = readings().find(name);
    return it != readings().end() && it->second.first == out ? it->second.second : tomllib_json(out);
  }
};

TEST_P(Golden, MatchesItsAfterFileAndReadsBack) {
  const Case& c = GetParam();
  auto before = read_file(data_dir() / "golden" / (c.name + ".before.toml"));
  auto out = c.op(before);
  ASSERT_TRUE(out.has_value()) << out.error();
  auto after_path = data_dir() / "golden" / (c.name + ".after.toml");
  // With the variable set to any value, the after file is rewritten first, so the comparison below
  // passes by itself. The values and the loader check still judge the output, but the new files
  // need reading by eye.
  if (std::getenv("ZARV_UPDATE_GOLDEN")) write_file(after_path, *out);
  EXPECT_EQ(*out, read_file(after_path));

  auto json = reading(c.name, *out);
  ASSERT_FALSE(json.starts_with("error:")) << json << "\n" << *out;
  for (const auto& [pointer, want] : c.expect) {
    auto got = json_at(json, pointer);
    // A pointer that leads nowhere gives the word absent, which is how cases state that a key was
    // removed.
    EXPECT_EQ(got.value_or("absent"), want) << pointer << " in\n" << *out;
  }
  auto cfg = zarv_daemon::config::Config::parse(*out);
  EXPECT_TRUE(cfg.has_value()) << cfg.error();
}

INSTANTIATE_TEST_SUITE_P(Edits, Golden, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest accepts letters, digits and underscores in parameter
                           // names, so hyphens are replaced. Two case names that differ just in
                           // that would clash.
                           for (auto& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// Edits that change nothing leave the file's text as it was, byte for byte.
TEST(Golden, UnchangedEditsKeepTheTextByteForByte) {
  // Compares the files and runs no edit. The parameterised test ties the edit's output to the
  // after file, so both together show that the edit keeps the text.
  for (const char* name : {"port-same-values", "agent-ask-unknown"}) {
    EXPECT_EQ(read_file(data_dir() / "golden" / (std::string(name) + ".before.toml")),
              read_file(data_dir() / "golden" / (std::string(name) + ".after.toml")))
        << name;
  }
  // Sending back what the policy request shows changes nothing either.
  auto text = read_file(data_dir() / "golden" / "policy-same-rules.before.toml");
  // The change does nothing, so the policy is read and written back with the same values, and
  // comments and layout must survive that.
  auto same = round_trip_policy([](PolicyFields&) {})(text);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(*same, text);
}

}  // namespace
