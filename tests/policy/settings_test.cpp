/*
 * Checks how policy settings are read and combined: words turned into enum values and back, a
 * port's table laid over the global one, whole configurations compared, and an agent's trust
 * worked out for a port. The configurations are built in memory, from rules that differ by
 * payload. Much rests on the difference between a field that is unset and one that is set but
 * empty, since it affects both what a merge inherits and whether two configurations are equal.
 */
#include "policy/settings.h"

#include <gtest/gtest.h>

using namespace zarv_policy;

namespace {

Rule payload_rule(const char* payload) {
  Rule r;
  r.payload = payload;
  return r;
}

}  // namespace

TEST(PolicySettings, WordsAreExactAndLowerCase) {
  EXPECT_EQ(parse_trust("read-only"), Trust::ReadOnly);
  EXPECT_EQ(parse_trust("trusted"), Trust::Trusted);
  EXPECT_EQ(parse_trust("Trusted"), std::nullopt);
  EXPECT_EQ(parse_action("deny"), Action::Deny);
  EXPECT_EQ(parse_action("Deny"), std::nullopt);
  EXPECT_EQ(parse_unattended("allowlist"), Unattended::Allowlist);
  EXPECT_EQ(parse_unattended("observe "), std::nullopt);
  EXPECT_EQ(name(Trust::Ask), "ask");
  EXPECT_EQ(name(Action::Allow), "allow");
  EXPECT_EQ(name(Unattended::Observe), "observe");
  // Pins the underlying numbers too, so reordering the enumerators or inserting one ahead of these
  // fails here.
  EXPECT_EQ(static_cast<int>(Trust::Trusted), 2);
  EXPECT_EQ(static_cast<int>(Action::Deny), 2);
}

TEST(PolicySettings, MergeWithoutPortTableCopiesGlobal) {
  PolicyConfig empty;
  EXPECT_TRUE(PolicyConfig::eq(empty.merged(std::nullopt), empty));

  PolicyConfig global;
  global.default_ = Action::Deny;
  global.allow = {payload_rule("a"), payload_rule("b")};
  EXPECT_TRUE(PolicyConfig::eq(global.merged(std::nullopt), global));
  // An empty port table merges to the global settings.
  EXPECT_TRUE(PolicyConfig::eq(global.merged(PolicyConfig{}), global));
}

// Rule lists add up with the global rules first, so g1, g2 and p1 come out in that order, while a
// single-valued field or the packs list is replaced as a whole when the port sets it.
TEST(PolicySettings, MergeLaysPortOverGlobal) {
  PolicyConfig global;
  global.default_ = Action::Deny;
  global.packs = std::vector<std::string>{};
  global.allow = {payload_rule("g1"), payload_rule("g2")};
  global.deny = {payload_rule("gd")};
  global.mode = "observe";
  global.unattended = Unattended::Allowlist;
  global.rate = Rate{10, 100};

  PolicyConfig port;
  port.packs = std::vector<std::string>{"ctrl-c"};
  port.allow = {payload_rule("p1")};
  port.lines = Action::Allow;

  PolicyConfig m = global.merged(port);
  ASSERT_EQ(m.allow.size(), 3u);
  EXPECT_EQ(m.allow[0].payload, "g1");
  EXPECT_EQ(m.allow[1].payload, "g2");
  EXPECT_EQ(m.allow[2].payload, "p1");
  EXPECT_EQ(m.deny.size(), 1u);
  EXPECT_EQ(m.packs, std::vector<std::string>{"ctrl-c"});
  EXPECT_EQ(m.lines, Action::Allow);
  // What the port leaves unset comes from the global table.
  EXPECT_EQ(m.default_, Action::Deny);
  EXPECT_EQ(m.mode, "observe");
  EXPECT_EQ(m.unattended, Unattended::Allowlist);
  EXPECT_EQ(m.rate, (Rate{10, 100}));

  // A port's rate replaces both numbers; an empty packs list on the port is set and wins.
  port.rate = Rate{5, 0};
  port.packs = std::vector<std::string>{};
  // Unset here so that the empty list in the result can only have come from the port; the global
  // list was empty as well and would have given the same result.
  global.packs = std::nullopt;
  m = global.merged(port);
  EXPECT_EQ(m.rate, (Rate{5, 0}));
  ASSERT_TRUE(m.packs.has_value());
  EXPECT_TRUE(m.packs->empty());

  // The inputs are left unchanged.
  EXPECT_EQ(global.allow.size(), 2u);
  EXPECT_EQ(port.allow.size(), 1u);
}

TEST(PolicySettings, EqualityIsFieldByFieldAndOrdered) {
  PolicyConfig a;
  a.allow = {payload_rule("x"), payload_rule("y")};
  PolicyConfig b = a;
  EXPECT_TRUE(PolicyConfig::eq(a, b));
  std::swap(b.allow[0], b.allow[1]);
  EXPECT_FALSE(PolicyConfig::eq(a, b));  // the same rules in another order differ

  PolicyConfig unset, empty_packs;
  empty_packs.packs = std::vector<std::string>{};
  EXPECT_FALSE(PolicyConfig::eq(unset, empty_packs));

  PolicyConfig r1, r2;
  r1.rate = Rate{30, 8192};
  EXPECT_FALSE(PolicyConfig::eq(r1, r2));
  r2.rate = Rate{30, 8192};
  EXPECT_TRUE(PolicyConfig::eq(r1, r2));

  Rule with_unless = payload_rule("x");
  with_unless.unless = "";
  EXPECT_NE(with_unless, payload_rule("x"));  // an empty text is set, unlike an unset field
}

// A port list limits only where Trusted applies: lab-bot is Trusted on lab and falls back to Ask
// on router, whereas ro stays ReadOnly on router although it lists just lab. An empty list covers
// every port, an unknown agent gets Ask, and both names are compared with case.
TEST(PolicySettings, AgentTrustByPort) {
  Agents agents;
  agents["lab-bot"] = AgentPolicy{Trust::Trusted, {"lab"}};
  agents["ro"] = AgentPolicy{Trust::ReadOnly, {"lab"}};
  agents["all"] = AgentPolicy{Trust::Trusted, {}};
  struct Case {
    const char* agent;
    const char* port;
    Trust want;
  } cases[] = {
      {"lab-bot", "lab", Trust::Trusted}, {"lab-bot", "router", Trust::Ask}, {"lab-bot", "Lab", Trust::Ask},
      {"ro", "lab", Trust::ReadOnly},     {"ro", "router", Trust::ReadOnly}, {"all", "any", Trust::Trusted},
      {"unknown", "lab", Trust::Ask},     {"Lab-bot", "lab", Trust::Ask},
  };
  for (const auto& c : cases) EXPECT_EQ(trust_of(agents, c.agent, c.port), c.want) << c.agent << " on " << c.port;
}
