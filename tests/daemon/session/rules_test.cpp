// Handshake rules, principals, the agent whitelist and the dispatcher's own refusals.
#include <gtest/gtest.h>

#include "daemon/session/dispatch.h"
#include "daemon/session/rules.h"
#include "proto/request.h"
#include "proto/request_traits.h"

#include <set>

namespace {

using namespace zarv_daemon;
using namespace zarv_daemon::session;

// Feeds literal inputs to the functions that judge a hello and a request, and compares what they
// return word for word, so rewording a refusal breaks a test. A hello's role, client name and pid
// go through valid_agent_name, hello_refusal, principal_for and caller_for. The Caller that comes
// out is then set against a request's traits in refusal and dispatch_refusal. Those requests are
// built empty from their wire tag by blank(), so that the kind alone decides.
TEST(Rules, AgentNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"claude", true},     {std::string(256, 'x'), true}, {std::string(257, 'x'), false},
      {"", false},          {"a\tb", false},               {"a\x7f", false},
      {"a\xc2\x85z", false}, {"bot@ssh", true},               {"Claude Code ~1.0 (x/y)", true},
      // Bidirectional controls and invisible characters would disguise the name or its #pid.
      {"k\u202Eedualc", false}, {"k\u200B\u200Dx", false}, {"k\u2066x\u2069", false},
      {"k\uFEFF", false},       {"a\u2028b", false},
      // So would anything else an approval marks: right-to-left letters move the #pid,
      // look-alikes and other spaces pass for another name.
      {"\u05d0\u05d1", false}, {"caf\xc3\xa9", false}, {"cl\u0430ude", false}, {"a\u00a0b", false},
      {"a\u2800", false},       {"a\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_agent_name(c.name), c.ok) << c.name;
}

TEST(Rules, RemoteAgentsAndPrincipals) {
  EXPECT_TRUE(is_remote_agent("bot@ssh"));
  // Only the ending counts, even with nothing before the @; "bot@sshx" has the @ but goes on past
  // the suffix.
  EXPECT_TRUE(is_remote_agent("@ssh"));
  EXPECT_FALSE(is_remote_agent("ssh"));
  EXPECT_FALSE(is_remote_agent("bot@sshx"));
  // The pid tells apart two agents that give the same name; a person's principal leaves it out.
  EXPECT_EQ(principal_for(Role::Agent, "bot", 42), "bot#42");
  EXPECT_EQ(principal_for(Role::Human, "me@laptop", 42), "me@laptop");
  EXPECT_EQ(principal_for(Role::Human, "zarv-cli", 42), "human");
}

TEST(Rules, HelloRefusals) {
  EXPECT_EQ(hello_refusal(Role::Human, 2, "x", 1), "protocol 2 not supported (daemon speaks 1); restart the daemon");
  // A person needs neither a valid name nor a known pid, while an agent needs both.
  EXPECT_EQ(hello_refusal(Role::Human, 1, "", std::nullopt), std::nullopt);
  EXPECT_EQ(hello_refusal(Role::Agent, 1, "", std::nullopt), "invalid agent name");  // the name is judged first
  EXPECT_EQ(hello_refusal(Role::Agent, 1, "bot", std::nullopt), "agent peer identity is unavailable");
  // A pid of 0 is treated like an absent one.
  EXPECT_EQ(hello_refusal(Role::Agent, 1, "bot", 0), "agent peer identity is unavailable");
  EXPECT_EQ(hello_refusal(Role::Agent, 1, "bot", 7), std::nullopt);
}

// A request of the kind with this wire tag, every field empty.
zarv_proto::Request blank(std::string_view tag) {
  using V = zarv_proto::Request::Variant;
  std::optional<zarv_proto::Request> out;
  // Walks the variant's alternatives beside TAGS, so TAGS[I] must name alternative I. A match
  // builds that alternative and yields true, which ends the || fold.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((zarv_proto::Request::TAGS[I] == tag ? (out.emplace(std::variant_alternative_t<I, V>{}), true) : false) || ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  // The failure is only recorded, so an unknown tag still fails the test while the caller goes on
  // with a default request.
  if (!out) ADD_FAILURE() << tag;
  return out.value_or(zarv_proto::Request{});
}

TEST(Rules, AgentWhitelistByKind) {
  std::set<std::string_view> allowed = {"ports", "status", "tail", "read", "search", "wait", "timeline", "exec",
                                        "send", "reset", "request_floor", "release_floor", "request_secret",
                                        "txn_status", "read_skill", "propose_skill", "who"};
  Caller agent = caller_for(Role::Agent, "bot", 7);
  // Goes through every wire tag, so a new request kind must be refused to agents until it is added
  // to the set above.
  for (std::string_view tag : zarv_proto::Request::TAGS) {
    auto refused = refusal(zarv_proto::traits_of(blank(tag)), agent);
    if (allowed.contains(tag)) EXPECT_EQ(refused, std::nullopt) << tag;
    else EXPECT_EQ(refused, "not available on the agent socket — that's for the human") << tag;
  }
}

TEST(Rules, DispatcherRefusals) {
  // Some kinds come twice to show what decides: "request_floor" turns on the role, "get_remote" on
  // whether the person is remote. "ports" shows that a remote person is not refused everything.
  struct Case {
    std::string_view tag;
    Role role;
    std::string client;
    std::optional<std::string> refusal;
  } cases[] = {
      {"hello", Role::Human, "zarv-cli", "already said hello"},
      {"attach", Role::Human, "zarv-cli", "handled by the session"},
      {"watch", Role::Human, "zarv-cli", "handled by the session"},
      {"yield", Role::Human, "zarv-cli", "handled by the session"},
      {"request_floor", Role::Human, "zarv-cli", "that's for agents; humans have the keyboard"},
      {"txn_status", Role::Human, "zarv-cli", "that's for agents; humans have the keyboard"},
      {"request_floor", Role::Agent, "bot", std::nullopt},
      {"get_remote", Role::Human, "me@laptop", "remote access is managed at the machine itself"},
      {"remove_bench_mac", Role::Human, "me@laptop", "remote access is managed at the machine itself"},
      {"get_remote", Role::Human, "zarv-cli", std::nullopt},
      {"ports", Role::Human, "me@laptop", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dispatch_refusal(zarv_proto::traits_of(blank(c.tag)), caller_for(c.role, c.client, 1)), c.refusal)
        << c.tag << " " << c.client;
}

TEST(Rules, CallerOfAHello) {
  // All cases get pid 7, which shows only in the agents' principals. "me@laptop" is remote without
  // the @ssh ending that marks an agent.
  struct Case {
    Role role;
    std::string client;
    std::string principal;
    bool remote;
  } cases[] = {
      {Role::Agent, "bot", "bot#7", false},
      {Role::Agent, "bot@ssh", "bot@ssh#7", true},
      {Role::Human, "zarv-cli", "human", false},
      {Role::Human, "me@laptop", "me@laptop", true},
  };
  for (const auto& c : cases) {
    Caller got = caller_for(c.role, c.client, 7);
    EXPECT_EQ(got.role, c.role);
    EXPECT_EQ(got.principal, c.principal) << c.client;
    EXPECT_EQ(got.remote, c.remote) << c.client;
    // caller_for is handed neither a version nor ports, so these are the values a Caller starts
    // with.
    EXPECT_EQ(got.version, VERSION);
    EXPECT_EQ(got.ports, std::nullopt);
  }
}

}  // namespace
