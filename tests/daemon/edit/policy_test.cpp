// The policy listing and the policy test with its notes.
#include <gtest/gtest.h>

#include "daemon/edit/rules.h"
#include "policy/packs.h"
#include "support.h"

namespace {

using namespace edit_test;
using zarv_proto::Reply;
using zarv_proto::control::Context;
using zarv_proto::control::Mode;
namespace rules = zarv_daemon::rules;

// The configuration is left as the fake host starts out. Comparing the global part with a
// default-built PolicyFields checks at once that its settings read as absent, not as built-in
// values written out.
TEST(PolicyListing, WithoutAPolicyTableEverySettingIsAbsentAndEveryPackListed) {
  TempDir dir;
  FakeHost host(dir.path());
  auto r = rules::get_policy(host);
  const auto& p = std::get<Reply::Policy>(r.value);
  EXPECT_EQ(p.path, host.paths().config.string());
  EXPECT_EQ(p.global, zarv_proto::setup::PolicyFields{});
  EXPECT_TRUE(p.ports.empty());
  EXPECT_TRUE(p.agents.empty());
  ASSERT_EQ(p.packs.size(), zarv_policy::packs::BUILTIN.size());
  // Packs must come in the order of BUILTIN, so they are compared index by index. The size check
  // above has to be an ASSERT, or a longer listing would read past the end of BUILTIN.
  for (size_t i = 0; i < p.packs.size(); ++i) {
    EXPECT_EQ(p.packs[i].name, zarv_policy::packs::BUILTIN[i]);
    EXPECT_TRUE(p.packs[i].is_default);
    EXPECT_FALSE(p.packs[i].rules.empty());
  }
}

// No host or file is set up here: the parsed configuration goes straight into policy_reply. The
// text names ports and agents out of order on purpose.
TEST(PolicyListing, ShowsSettingsAsWrittenPortsWithTablesAndAgentsInOrder) {
  auto cfg = zarv_daemon::config::Config::parse(
      "[policy]\ndefault = \"deny\"\nlines = \"allow\"\nunattended = \"allowlist\"\nmode = \"shared\"\npacks = []\n"
      "rate = { txn_per_min = 3, bytes_per_min = 40 }\n"
      "allow = [{ kind = \"exec\", payload = '^ls\\b' }]\n"
      "[ports.b]\nmatch = { path = \"x\" }\n[ports.b.policy]\nask = [{ context = \"uboot\" }]\n"
      "[ports.a]\nmatch = { path = \"y\" }\n"
      "[agents.zed]\ntrust = \"trusted\"\nports = [\"b\"]\n[agents.Alpha]\n[agents.mid]\ntrust = \"read-only\"\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  auto p = rules::policy_reply(*cfg, "/c.toml");
  EXPECT_EQ(p.global.default_action, "deny");
  EXPECT_EQ(p.global.lines, "allow");
  EXPECT_EQ(p.global.unattended, "allowlist");
  EXPECT_EQ(p.global.mode, "shared");
  EXPECT_EQ(p.global.packs, std::vector<std::string>{});  // empty, not absent
  ASSERT_TRUE(p.global.rate.has_value());
  EXPECT_EQ(p.global.rate->txn_per_min, 3u);
  EXPECT_EQ(p.global.rate->bytes_per_min, 40u);
  ASSERT_EQ(p.global.allow.size(), 1u);
  // The text the parser sees is '^ls\b' in single quotes, a TOML literal string, so the backslash
  // stays. In double quotes TOML would read \b as a backspace and the pattern would change.
  EXPECT_EQ(p.global.allow[0].payload, "^ls\\b");
  EXPECT_EQ(p.global.allow[0].principal, std::nullopt);
  // Two ports are configured, but only b has a policy table, so a is left out of the map instead
  // of being listed with empty fields.
  ASSERT_EQ(p.ports.size(), 1u);
  ASSERT_EQ(p.ports.count("b"), 1u);
  EXPECT_EQ(p.ports.at("b").ask.size(), 1u);
  // The port's table says nothing about packs, so the field is absent. The global table wrote an
  // empty list, and the two cases must stay apart.
  EXPECT_EQ(p.ports.at("b").packs, std::nullopt);
  ASSERT_EQ(p.agents.size(), 3u);
  // Names sort by byte, so the capital A of Alpha comes before mid and zed, although zed was
  // written first.
  EXPECT_EQ(p.agents[0].name, "Alpha");
  // Alpha's table is empty. An agent's trust is then filled in as "ask", unlike a policy setting,
  // which stays absent when it isn't written.
  EXPECT_EQ(p.agents[0].trust, "ask");
  EXPECT_EQ(p.agents[1].name, "mid");
  EXPECT_EQ(p.agents[1].trust, "read-only");
  EXPECT_EQ(p.agents[2].trust, "trusted");
  EXPECT_EQ(p.agents[2].ports, std::vector<std::string>{"b"});
}

// Gives each test one port, lab, with three possible verdicts: uptime is allowed, anything
// starting with halt is denied, and a command matching neither, such as make install, asks. A test
// calls configure() first and then changes the host to the situation it wants.
struct PolicyTestFixture : ::testing::Test {
  // Must stay declared before host, whose initialiser uses its path: members are built in the
  // order of declaration.
  TempDir dir;
  FakeHost host{dir.path()};

  // The extra text lands after the [ports.lab] table, so it has to open a table of its own, such
  // as [ports.lab.policy]. The ASSERT leaves only this function on a parse error, not the calling
  // test.
  void configure(const std::string& extra = "") {
    auto cfg = zarv_daemon::config::Config::parse(
        "[policy]\nallow = [{ kind = \"exec\", payload = '^uptime$' }]\n"
        "deny = [{ kind = \"exec\", payload = '^halt' }]\n"
        "[ports.lab]\nmatch = { path = \"ttyUSB0\" }\n" +
        extra);
    ASSERT_TRUE(cfg.has_value()) << cfg.error();
    host.running = *cfg;
    // Each call puts lab back to shared mode, a Linux context and one attached console. Changes to
    // the look therefore have to come after configure().
    host.looks["lab"] = zarv_daemon::setup::PortLook{"lab", Mode::Shared{}, Context::Linux, 1};
  }
  // An error reply marks the test as failed and yields a default PolicyTest, so the checks that
  // follow still run instead of reading through a null pointer.
  Reply::PolicyTest test(std::string command, std::optional<std::string> kind = std::nullopt,
                         std::optional<Context> ctx = std::nullopt, std::string agent = "bot") {
    auto r = rules::test_policy(host, "lab", agent, kind, command, ctx);
    if (const auto* e = std::get_if<Reply::Error>(&r.value)) ADD_FAILURE() << e->message;
    auto* t = std::get_if<Reply::PolicyTest>(&r.value);
    return t ? *t : Reply::PolicyTest{};
  }
  // An accepted request comes back as "(no error)", which makes a missing refusal readable in the
  // failed comparison.
  std::string error(std::string port, std::string agent, std::optional<std::string> kind) {
    auto r = rules::test_policy(host, port, agent, kind, "ls", std::nullopt);
    const auto* e = std::get_if<Reply::Error>(&r.value);
    return e ? e->message : "(no error)";
  }
  // The verdict of the rules alone, for the reasons the notes quote.
  zarv_policy::Verdict rules_alone(std::string command, Context ctx) {
    // The judge gets only the attempt and the agent's trust, so freezing, the port's mode and the
    // number of attached consoles play no part. The settings are read without a check, so
    // configure() must have run.
    auto s = host.settings("lab");
    zarv_policy::Attempt a;
    // A principal is an agent name with a connection number after the #. The requests in test()
    // carry the bare name, so a number is added here.
    a.principal = "bot#0";
    a.text = std::move(command);
    a.context = ctx;
    return s->policy.judge(a, host.running.trust("bot#0", "lab"));
  }
};

TEST_F(PolicyTestFixture, RefusalsOfTheRequest) {
  configure();
  // A plain unknown name is answered with the list of configured ports.
  EXPECT_EQ(error("nope", "bot", std::nullopt), "no port `nope`; ports: lab");
  // A name with the @zarv: prefix gets a different answer, which neither repeats the name nor
  // lists the ports.
  EXPECT_EQ(error("@zarv:nope", "bot", std::nullopt), "No assigned port with that exact name is available.");
  EXPECT_EQ(error("lab", "bot", "floor"), "kind `floor`: use exec, send_raw, ctrl or reset");
  // Kinds are compared with their case, so EXEC is as unknown as floor.
  EXPECT_EQ(error("lab", "bot", "EXEC"), "kind `EXEC`: use exec, send_raw, ctrl or reset");
  // A name made only of spaces and tabs counts as no name.
  EXPECT_EQ(error("lab", " \t ", std::nullopt), "which agent?");
  // This port has a look but no table in the running configuration. It passes the check for
  // unknown ports and is refused later, when its settings are looked up.
  host.looks["ghost"] = zarv_daemon::setup::PortLook{"ghost", Mode::Shared{}, Context::Linux, 0};
  EXPECT_EQ(error("ghost", "bot", std::nullopt), "`ghost` has no settings");
}

TEST_F(PolicyTestFixture, AttendedWritesGetTheRulesVerdictAlone) {
  configure();
  auto t = test("uptime");
  EXPECT_EQ(t.action, "allow");
  EXPECT_EQ(t.why, rules_alone("uptime", Context::Linux).reason);
  EXPECT_EQ(t.context, Context::Linux);
  EXPECT_TRUE(t.notes.empty());
  // send_line is judged as a command line, like exec.
  EXPECT_EQ(test("uptime", "send_line"), t);
  // The deny pattern ^halt is anchored only at the start, so arguments after the word still match.
  // The allow pattern ^uptime$ takes the bare word alone.
  EXPECT_EQ(test("halt -p").action, "deny");
  // The console's context is used unless the request names one.
  EXPECT_EQ(test("uptime", std::nullopt, Context::Uboot).context, Context::Uboot);
}

TEST_F(PolicyTestFixture, FrozenDeniesWithTheRulesNoteFirst) {
  configure();
  host.is_frozen = true;
  // An allowed command is used so that the denial can only come from the freeze.
  auto t = test("uptime");
  EXPECT_EQ(t.action, "deny");
  EXPECT_EQ(t.why, "Agents are frozen right now; it runs nothing until you unfreeze them.");
  ASSERT_FALSE(t.notes.empty());
  // The wording of this note follows the rules' verdict: "run at once" for allow, "be refused" for
  // deny and "ask you" for ask.
  EXPECT_EQ(t.notes[0], "By the rules alone it would run at once (" + rules_alone("uptime", Context::Linux).reason + ").");
}

TEST_F(PolicyTestFixture, ReadOnlyModeDeniesNamingThePort) {
  configure();
  host.looks["lab"].mode = Mode::Observe{};
  // The rules deny halt already, yet the reason given is the port's mode. The rules' reason moves
  // into the note.
  auto t = test("halt");
  EXPECT_EQ(t.action, "deny");
  EXPECT_EQ(t.why, "Agents may only read lab right now (Agents Read-Only is on).");
  EXPECT_EQ(t.notes, std::vector<std::string>{"By the rules alone it would be refused (" +
                                              rules_alone("halt", Context::Linux).reason + ")."});
}

TEST_F(PolicyTestFixture, NobodyAttachedWithAnAskVerdictWaitsForTheMenuBar) {
  configure();
  host.looks["lab"].attached = 0;
  // No rule matches this command, so the verdict is ask, the one case where somebody has to
  // answer.
  auto t = test("make install");
  ASSERT_EQ(t.action, "ask");
  ASSERT_FALSE(t.notes.empty());
  EXPECT_EQ(t.notes.back(),
            "Nobody is at the console: it would wait for your answer in an attached console, `zarv approvals` or the "
            "web console.");
  // Attached: no such note.
  host.looks["lab"].attached = 2;
  EXPECT_TRUE(test("make install").notes.empty());
}

TEST_F(PolicyTestFixture, UnattendedSettingsTightenWhenNobodyIsThere) {
  configure("[ports.lab.policy]\nunattended = \"allowlist\"\n");
  host.looks["lab"].attached = 0;
  // The rules would ask, but with nobody to answer the allowlist setting turns that into a denial.
  // An allow verdict passes unchanged, as uptime shows below.
  auto t = test("make install");
  EXPECT_EQ(t.action, "deny");
  EXPECT_EQ(t.why, "Nobody is at the console, and then only allow-listed commands run here.");
  EXPECT_EQ(t.notes, std::vector<std::string>{"By the rules alone it would ask you (" +
                                              rules_alone("make install", Context::Linux).reason + ")."});
  EXPECT_EQ(test("uptime").action, "allow");  // allow-listed: runs

  // The second configure() replaces the allowlist setting and also sets the attached count back to
  // 1, so the count has to be cleared again on the next line.
  configure("[ports.lab.policy]\nunattended = \"observe\"\n");
  host.looks["lab"].attached = 0;
  // The observe setting is stricter than allowlist: even a command on the allow list is denied
  // while nobody is attached.
  t = test("uptime");
  EXPECT_EQ(t.action, "deny");
  EXPECT_EQ(t.why, "Nobody is at the console, and then agents may only read this port.");
  // A denied write keeps the rules' own reason.
  EXPECT_EQ(test("halt").why, rules_alone("halt", Context::Linux).reason);
  // The configuration is the same, only somebody is attached now. The unattended setting then has
  // no effect and uptime runs again.
  host.looks["lab"].attached = 1;
  EXPECT_EQ(test("uptime").action, "allow");
}

TEST_F(PolicyTestFixture, ContextNotes) {
  configure();
  // The request names the context, so this note appears although lab's own look says Linux.
  auto t = test("make install", std::nullopt, Context::Unknown);
  ASSERT_EQ(t.action, "ask");
  EXPECT_EQ(t.notes, std::vector<std::string>{
                         "Zarv hasn't recognised what lab shows since it started, so commands allowed only in a Linux "
                         "shell or U-Boot ask instead. Press Enter in its console, or judge it as a context here."});
  for (auto ctx : {Context::Login, Context::Password}) {
    auto l = test("root", std::nullopt, ctx);
    ASSERT_FALSE(l.notes.empty());
    EXPECT_EQ(l.notes[0], "The console is at a login prompt: the agent would be told to ask you to log in.");
  }
  // Raw input at a login prompt gets no login note.
  auto raw = test("root\\r", "send_raw", Context::Login);
  for (const auto& n : raw.notes) EXPECT_EQ(n.find("login prompt"), std::string::npos) << n;
}

TEST_F(PolicyTestFixture, AnotherAgentHoldingTheConsoleIsNoted) {
  configure();
  host.looks["lab"].mode = Mode::Delegated{"claude#42", 4102444800};
  auto t = test("uptime");
  // The verdict stays allow: a console held by somebody else adds a note about waiting but doesn't
  // turn the write into a denial.
  EXPECT_EQ(t.action, "allow");
  // The note shows the holder without its connection number, claude instead of claude#42.
  EXPECT_EQ(t.notes, std::vector<std::string>{"claude has the console right now: it would be told to wait its turn."});
  // The holder itself, under any connection number, gets no such note.
  EXPECT_TRUE(test("uptime", std::nullopt, std::nullopt, "claude").notes.empty());
}

}  // namespace
