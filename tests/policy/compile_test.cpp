#include "policy/packs.h"
#include "policy/policy.h"

#include <gtest/gtest.h>

using namespace zarv_policy;

namespace {

constexpr const char* kKnown = "linux-readonly, linux-destructive, uboot-readonly, uboot-destructive, ctrl-c";

std::string compile_error(const PolicyConfig& s) {
  auto p = Policy::compile(s);
  if (p) return "(compiled)";
  return p.error().display();
}

Rule rule_with(std::optional<std::string> kind, std::optional<std::string> payload = std::nullopt) {
  Rule r;
  r.kind = std::move(kind);
  r.payload = std::move(payload);
  return r;
}

}  // namespace

TEST(PolicyCompile, EmptySettingsGiveAllPacksAndDefaults) {
  auto p = Policy::compile(PolicyConfig{});
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->allow.size(), 37u);
  ASSERT_EQ(p->deny.size(), 10u);
  EXPECT_TRUE(p->ask.empty());
  for (size_t i = 0; i < 33; ++i) EXPECT_EQ(p->allow[i].origin, "pack linux-readonly rule " + std::to_string(i + 1));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(p->allow[33 + i].origin, "pack uboot-readonly rule " + std::to_string(i + 1));
  EXPECT_EQ(p->allow[36].origin, "pack ctrl-c rule 1");
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(p->deny[i].origin, "pack linux-destructive rule " + std::to_string(i + 1));
    EXPECT_EQ(p->deny[5 + i].origin, "pack uboot-destructive rule " + std::to_string(i + 1));
  }
  EXPECT_EQ(p->allow[0].kind, "exec");
  EXPECT_EQ(p->allow[0].context, "linux");
  EXPECT_EQ(p->allow[36].kind, "ctrl");
  EXPECT_FALSE(p->allow[36].context);
  EXPECT_FALSE(p->deny[0].kind);
  EXPECT_EQ(p->txn_per_min, 30u);
  EXPECT_EQ(p->bytes_per_min, 8192u);
  EXPECT_EQ(p->mode, Mode::Shared);
  EXPECT_EQ(p->default_, Action::Ask);
  EXPECT_EQ(p->lines, Action::Ask);
  EXPECT_EQ(p->unattended, Unattended::Policy);
}

TEST(PolicyCompile, SettingsAreCarriedOver) {
  PolicyConfig s;
  s.default_ = Action::Deny;
  s.lines = Action::Allow;
  s.unattended = Unattended::Observe;
  s.mode = "observe";
  s.rate = Rate{0, 5};
  auto p = Policy::compile(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->default_, Action::Deny);
  EXPECT_EQ(p->lines, Action::Allow);
  EXPECT_EQ(p->unattended, Unattended::Observe);
  EXPECT_EQ(p->mode, Mode::Observe);
  EXPECT_EQ(p->txn_per_min, 0u);  // a limit of 0 compiles; the rate check refuses every write
  EXPECT_EQ(p->bytes_per_min, 5u);
  s.mode = "shared";
  EXPECT_EQ(Policy::compile(s)->mode, Mode::Shared);
}

TEST(PolicyCompile, PackSelection) {
  PolicyConfig s;
  s.packs = std::vector<std::string>{};
  auto p = Policy::compile(s);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->allow.empty() && p->ask.empty() && p->deny.empty());

  s.packs = std::vector<std::string>{"ctrl-c", "ctrl-c"};
  p = Policy::compile(s);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->allow.size(), 2u);
  EXPECT_EQ(p->allow[0].origin, "pack ctrl-c rule 1");
  EXPECT_EQ(p->allow[1].origin, "pack ctrl-c rule 1");

  // Packs expand in the order listed.
  s.packs = std::vector<std::string>{"uboot-destructive", "linux-destructive"};
  p = Policy::compile(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->deny[0].origin, "pack uboot-destructive rule 1");
  EXPECT_EQ(p->deny[5].origin, "pack linux-destructive rule 1");

  s.packs = std::vector<std::string>{"linux-readonly", "Ctrl-C"};
  EXPECT_EQ(compile_error(s), std::string("unknown rule pack `Ctrl-C` (known: ") + kKnown + ")");
}

TEST(PolicyCompile, PersonsRulesFollowPacks) {
  PolicyConfig s;
  s.allow = {rule_with("exec", "^x$"), rule_with(std::nullopt)};
  s.ask = {rule_with("send_raw")};
  s.deny = {rule_with("reset"), rule_with("ctrl", "d")};
  auto p = Policy::compile(s);
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->allow.size(), 39u);
  EXPECT_EQ(p->allow[37].origin, "allow rule 1");
  EXPECT_EQ(p->allow[38].origin, "allow rule 2");
  ASSERT_EQ(p->ask.size(), 1u);
  EXPECT_EQ(p->ask[0].origin, "ask rule 1");
  ASSERT_EQ(p->deny.size(), 12u);
  EXPECT_EQ(p->deny[10].origin, "deny rule 1");
  EXPECT_EQ(p->deny[11].origin, "deny rule 2");
}

TEST(PolicyCompile, Errors) {
  struct Case {
    const char* name;
    PolicyConfig settings;
    std::string error_prefix;
  };
  auto with = [](auto fill) {
    PolicyConfig s;
    fill(s);
    return s;
  };
  Case cases[] = {
      {"floor kind", with([](PolicyConfig& s) { s.allow = {rule_with("floor")}; }), "allow rule 1: unknown kind `floor`"},
      {"secret kind", with([](PolicyConfig& s) { s.ask = {rule_with("secret")}; }), "ask rule 1: unknown kind `secret`"},
      {"kind case", with([](PolicyConfig& s) { s.allow = {rule_with("Exec")}; }), "allow rule 1: unknown kind `Exec`"},
      {"bad payload",
       with([](PolicyConfig& s) { s.deny = {rule_with("exec", "x"), rule_with(std::nullopt, "(")}; }),
       "deny rule 2: bad payload regex: "},
      {"bad unless", with([](PolicyConfig& s) {
         Rule r;
         r.unless = "[";
         s.ask = {r};
       }),
       "ask rule 1: bad unless regex: "},
      {"bad mode", with([](PolicyConfig& s) { s.mode = "Observe"; }), "policy mode `Observe`: use shared or observe"},
      // A bad rule is reported before a bad mode; packs are compiled before the person's rules.
      {"rule before mode", with([](PolicyConfig& s) {
         s.mode = "Observe";
         s.deny = {rule_with("bogus")};
       }),
       "deny rule 1: unknown kind `bogus`"},
      {"allow before deny", with([](PolicyConfig& s) {
         s.deny = {rule_with("bogus")};
         s.allow = {rule_with(std::nullopt, ")")};
       }),
       "allow rule 1: bad payload regex: "},
      {"pack before rule", with([](PolicyConfig& s) {
         s.packs = std::vector<std::string>{"nope"};
         s.allow = {rule_with("bogus")};
       }),
       std::string("unknown rule pack `nope` (known: ") + kKnown + ")"},
  };
  for (const auto& c : cases) {
    std::string err = compile_error(c.settings);
    EXPECT_EQ(err.substr(0, c.error_prefix.size()), c.error_prefix) << c.name << ": " << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << c.name;
  }
  // The engine's own message follows the prefix.
  std::string err = compile_error(with([](PolicyConfig& s) { s.deny = {rule_with(std::nullopt, "(")}; }));
  EXPECT_GT(err.size(), std::string("deny rule 1: bad payload regex: ").size());
}

TEST(PolicyCompile, PersonsPatternsAreBounded) {
  // A principal glob too large for the engine fails with the engine's message alone.
  PolicyConfig s;
  Rule r;
  r.principal = std::string(200000, '?');
  s.allow = {r};
  std::string err = compile_error(s);
  EXPECT_NE(err, "(compiled)");
  EXPECT_EQ(err.find("allow rule"), std::string::npos) << err;

  // A payload whose program would exceed the memory budget is refused, naming the rule.
  s.allow = {rule_with(std::nullopt, R"((\w{1000}){1000})")};
  err = compile_error(s);
  EXPECT_EQ(err.rfind("allow rule 1: bad payload regex: ", 0), 0u) << err;
}

TEST(PolicyCompile, PrincipalGlobs) {
  struct Case {
    const char* glob;
    const char* principal;
    bool applies;
  } cases[] = {
      {"claude*", "claude", true},   {"claude*", "claude#7", true}, {"claude*", "my-claude", false},
      {"claude", "claude#1", false}, {"a.b", "a.b", true},          {"a.b", "axb", false},
      {"a?c", "abc", true},          {"a?c", "ac", false},          {"a?c", "abbc", false},
      {"", "", true},                {"", "x", false},              {"*", "", true},
      {"?", "\u0101", true},  // one character, not one byte
      {"\u0101*", "\u0101#2", true}, {"a+b", "a+b", true},           {"a+b", "aab", false},
      {"(x)|y", "(x)|y", true},      {"(x)|y", "y", false},         {"[ab]", "[ab]", true},
      {"[ab]", "a", false},          {"a\\d", "a\\d", true},        {"a\\d", "a1", false},
      {"^$", "^$", true},            {"x{2}", "x{2}", true},        {"x{2}", "xx", false},
  };
  for (const auto& c : cases) {
    Rule r;
    r.principal = c.glob;
    auto rule = Compiled::make(r, "allow rule 1");
    ASSERT_TRUE(rule) << c.glob;
    Attempt a{c.principal, "ls", zarv_proto::control::Context::Linux, Kind::Exec};
    EXPECT_EQ(rule->applies(a), c.applies) << "glob " << c.glob << " principal " << c.principal;
  }
  EXPECT_EQ(glob_to_pattern("a.b*c?"), "^a\\.b.*c.$");
}

TEST(PolicyCompile, KindAndContextMatching) {
  using Ctx = zarv_proto::control::Context;
  struct Case {
    const char* rule_kind;
    const char* rule_context;
    Kind kind;
    zarv_proto::control::Context context;
    bool applies;
  } cases[] = {
      {"exec", nullptr, Kind::Exec, Ctx::Linux, true},
      {"exec", nullptr, Kind::SendLine, Ctx::Linux, true},  // typed lines and commands interchange
      {"send_line", nullptr, Kind::Exec, Ctx::Linux, true},
      {"exec", nullptr, Kind::SendRaw, Ctx::Linux, false},
      {"send_raw", nullptr, Kind::SendRaw, Ctx::Linux, true},
      {"send_raw", nullptr, Kind::Exec, Ctx::Linux, false},
      {"ctrl", nullptr, Kind::Ctrl, Ctx::Linux, true},
      {"ctrl", nullptr, Kind::Exec, Ctx::Linux, false},
      {"reset", nullptr, Kind::Reset, Ctx::Linux, true},
      {nullptr, nullptr, Kind::Floor, Ctx::Linux, true},
      {nullptr, "uboot", Kind::Exec, Ctx::Uboot, true},
      {nullptr, "uboot", Kind::Exec, Ctx::Linux, false},
      {nullptr, "shell", Kind::Exec, Ctx::Linux, false},  // compiles, never applies
      {nullptr, "Linux", Kind::Exec, Ctx::Linux, false},
  };
  for (const auto& c : cases) {
    Rule r;
    if (c.rule_kind) r.kind = c.rule_kind;
    if (c.rule_context) r.context = c.rule_context;
    auto rule = Compiled::make(r, "deny rule 1");
    ASSERT_TRUE(rule);
    Attempt a{"claude#1", "x", c.context, c.kind};
    EXPECT_EQ(rule->applies(a), c.applies) << (c.rule_kind ? c.rule_kind : "-") << "/"
                                           << (c.rule_context ? c.rule_context : "-") << " vs " << name(c.kind)
                                           << "/" << zarv_proto::control::name(c.context);
  }
}

TEST(PolicyPacks, LookupAndDescriptions) {
  auto lr = packs::pack("linux-readonly");
  ASSERT_TRUE(lr);
  EXPECT_EQ(lr->rules.size(), 33u);
  EXPECT_EQ(lr->verdict, Action::Allow);
  for (const auto& r : lr->rules) {
    EXPECT_EQ(r.kind, "exec");
    EXPECT_EQ(r.context, "linux");
    EXPECT_FALSE(r.principal);
  }
  EXPECT_FALSE(packs::pack("LINUX-READONLY"));
  EXPECT_FALSE(packs::pack(""));
  EXPECT_EQ(packs::pack("linux-destructive")->rules.size(), 5u);
  EXPECT_EQ(packs::pack("linux-destructive")->verdict, Action::Deny);
  EXPECT_EQ(packs::pack("uboot-readonly")->rules.size(), 3u);
  EXPECT_EQ(packs::pack("uboot-destructive")->rules.size(), 5u);
  auto cc = packs::pack("ctrl-c");
  ASSERT_EQ(cc->rules.size(), 1u);
  EXPECT_EQ(cc->rules[0].kind, "ctrl");
  EXPECT_EQ(cc->rules[0].payload, "^c$");
  EXPECT_FALSE(cc->rules[0].context);

  Rule made = packs::r("uboot", "^x$");
  EXPECT_EQ(made.kind, "exec");
  EXPECT_EQ(made.context, "uboot");
  EXPECT_EQ(made.payload, "^x$");
  EXPECT_FALSE(made.principal || made.unless);

  // Rules 8 and 9 of linux-readonly end in one blank.
  EXPECT_EQ(lr->rules[7].payload, "^dmesg ");
  EXPECT_EQ(lr->rules[8].payload, "^logread ");

  auto d = packs::describe("uboot-readonly");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "U-Boot: look, don't touch");
  EXPECT_EQ(d->verdict, Action::Allow);
  EXPECT_EQ(packs::describe("linux-readonly")->summary,
            "cat, ls, dmesg, ps, ip, uci show and other commands that only read run without asking \u2014 in a Linux "
            "shell, and only when every part of the line is on the list.");
  EXPECT_FALSE(packs::describe("Ctrl-C"));
  for (auto n : packs::BUILTIN) EXPECT_TRUE(packs::pack(n) && packs::describe(n)) << n;
}

TEST(PolicyPacks, PackInfoForThePolicyRequest) {
  auto info = packs::pack_info("linux-destructive");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "linux-destructive");
  EXPECT_EQ(info->action, "deny");
  EXPECT_EQ(info->title, "Linux: never brick it");
  EXPECT_EQ(info->summary,
            "sysupgrade, mtd, dd, mkfs, flash_erase, firstboot, rm -rf / and the like are refused, in any console "
            "context.");
  EXPECT_TRUE(info->is_default);
  ASSERT_EQ(info->rules.size(), 5u);
  EXPECT_EQ(info->rules[4].payload, R"(>\s*/dev/(mtd|mtdblock|mmcblk|sd[a-z]|nvme))");
  EXPECT_FALSE(info->rules[4].kind || info->rules[4].context || info->rules[4].principal || info->rules[4].unless);

  auto ro = packs::pack_info("linux-readonly");
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->action, "allow");
  ASSERT_EQ(ro->rules.size(), 33u);
  EXPECT_EQ(ro->rules[3].kind, "exec");
  EXPECT_EQ(ro->rules[3].context, "linux");
  EXPECT_EQ(ro->rules[3].unless, "(^| )(-f|-F|--follow)( |$)");
  EXPECT_EQ(packs::pack_info("ctrl-c")->rules[0].kind, "ctrl");
  EXPECT_FALSE(packs::pack_info("Ctrl-C"));
}
