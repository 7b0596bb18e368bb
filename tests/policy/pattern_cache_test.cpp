#include "policy/pattern_cache.h"
#include "policy/policy.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>

using namespace zarv_policy;

namespace {

// Every compiled expression of a policy, rule by rule.
std::vector<const void*> expressions(const Policy& p) {
  std::vector<const void*> out;
  for (const auto* list : {&p.allow, &p.ask, &p.deny})
    for (const Compiled& c : *list) out.insert(out.end(), {c.principal.get(), c.payload.get(), c.unless.get()});
  return out;
}

Rule cached_rule(std::string payload) {
  Rule r;
  r.payload = std::move(payload);
  return r;
}

}  // namespace

TEST(PolicyPatternCache, PoliciesShareTheirExpressionsWhileAlive) {
  PolicyConfig one;
  one.deny.push_back(cached_rule("^halt\\b"));
  PolicyConfig other = one;
  other.deny.back() = cached_rule("^poweroff\\b");

  std::optional<Policy> a = *Policy::compile(one);
  auto b = Policy::compile(one);
  auto c = Policy::compile(other);
  ASSERT_TRUE(b && c);
  // The same settings (two ports, or a reload that changed nothing) share every expression.
  EXPECT_EQ(expressions(*a), expressions(*b));
  // Other settings share the packs' expressions and compile only their own.
  auto ea = expressions(*a), ec = expressions(*c);
  ASSERT_EQ(ea.size(), ec.size());
  EXPECT_TRUE(std::equal(ea.begin(), ea.end() - 3, ec.begin()));
  EXPECT_NE(ea.end()[-2], ec.end()[-2]);
  EXPECT_EQ(a->deny.back().payload->pattern(), "^halt\\b");
  EXPECT_EQ(c->deny.back().payload->pattern(), "^poweroff\\b");

  // Expressions live only as long as a policy holds them.
  size_t alive = shared_rule_patterns_alive();
  a.reset();
  EXPECT_EQ(shared_rule_patterns_alive(), alive);  // b still holds all of a's
  b = zarv_base::fail(zarv_base::ErrorKind::Other, "dropped");
  EXPECT_EQ(shared_rule_patterns_alive(), alive - 1);  // only "^halt\b" was theirs alone
}

TEST(PolicyPatternCache, BadPatternsStillFailEachTime) {
  for (int i = 0; i < 2; ++i) {
    PolicyConfig s;
    s.ask.push_back(cached_rule("(unclosed"));
    auto p = Policy::compile(s);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(), "ask rule 1: bad payload regex: missing ): (unclosed");
  }
}

TEST(PolicyPatternCache, BuiltInRulesCompileOnFirstUseOnceForAllPolicies) {
  // A deferred pattern costs nothing until it is used; copies share what it compiles to.
  const std::string pattern = "^deferred\\w+ only-here$";
  size_t alive = shared_rule_patterns_alive();
  RulePattern p = RulePattern::deferred(pattern);
  RulePattern copy = p;
  EXPECT_TRUE(p);
  EXPECT_EQ(shared_rule_patterns_alive(), alive);
  ASSERT_NE(copy.get(), nullptr);
  EXPECT_EQ(p.get(), copy.get());
  EXPECT_EQ(shared_rule_patterns_alive(), alive + 1);
  EXPECT_TRUE(RE2::FullMatch("deferredé only-here", *p));
  EXPECT_FALSE(RulePattern());

  // Every rule of every built-in pack compiles, and two policies share each expression.
  auto a = Policy::compile(PolicyConfig{});
  auto b = Policy::compile(PolicyConfig{});
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->allow.empty() || a->deny.empty());
  for (const auto* list : {&a->allow, &a->ask, &a->deny})
    for (const Compiled& c : *list) {
      SCOPED_TRACE(c.origin);
      EXPECT_TRUE(c.payload);
      for (const RulePattern* r : {&c.principal, &c.payload, &c.unless}) {
        if (*r) {
          EXPECT_NE(r->get(), nullptr);
        }
      }
    }
  EXPECT_EQ(expressions(*a), expressions(*b));
}
