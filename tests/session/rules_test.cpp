// Handshake rules, principals, the agent whitelist and the dispatcher's own refusals.
#include <gtest/gtest.h>

#include "daemon/session/dispatch.h"
#include "daemon/session/rules.h"
#include "proto/request.h"

namespace {

using namespace zarv_daemon;
using namespace zarv_daemon::session;

// Pins what the session rules answer: which agent names are valid, what principal a role, name and
// number give, when a hello is refused, and which request kinds an agent or a human may send. Each
// test stands alone and keeps no state. The last two walk Request::TAGS, because agent_may and
// dispatch_refusal take the index of a request kind, not its tag.
TEST(Rules, AgentNames) {
  // Length is capped at 256. Tab, DEL and c2 85, the UTF-8 form of the control character U+0085,
  // are refused, yet c3 a9 passes, so bytes above 0x7f are not barred as such.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"claude", true},     {std::string(256, 'x'), true}, {std::string(257, 'x'), false},
      {"", false},          {"a\tb", false},               {"a\x7f", false},
      {"a\xc2\x85z", false}, {"caf\xc3\xa9", true},        {"bot@ssh", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_agent_name(c.name), c.ok) << c.name;
}

TEST(Rules, RemoteAgentsAndPrincipals) {
  EXPECT_TRUE(is_remote_agent("bot@ssh"));
  EXPECT_TRUE(is_remote_agent("@ssh"));
  EXPECT_FALSE(is_remote_agent("ssh"));
  // The suffix has to end the name; finding "@ssh" somewhere inside is not enough.
  EXPECT_FALSE(is_remote_agent("bot@sshx"));
  EXPECT_EQ(principal_for(Role::Agent, "bot", 42), "bot#42");
  EXPECT_EQ(principal_for(Role::Human, "me@laptop", 42), "me@laptop");
  EXPECT_EQ(principal_for(Role::Human, "zarv-cli", 42), "human");
}

TEST(Rules, HelloRefusals) {
  EXPECT_EQ(hello_refusal(Role::Human, 2, "x", 1), "protocol 2 not supported (daemon speaks 1); restart the daemon");
  // An empty name and a missing peer identity stop agents only.
  EXPECT_EQ(hello_refusal(Role::Human, 1, "", std::nullopt), std::nullopt);
  EXPECT_EQ(hello_refusal(Role::Agent, 1, "", std::nullopt), "invalid agent name");  // the name is judged first
  EXPECT_EQ(hello_refusal(Role::Agent, 1, "bot", std::nullopt), "agent peer identity is unavailable");
  // Zero counts as no identity, the same as nullopt.
  EXPECT_EQ(hello_refusal(Role::Agent, 1, "bot", 0), "agent peer identity is unavailable");
  EXPECT_EQ(hello_refusal(Role::Agent, 1, "bot", 7), std::nullopt);
}

TEST(Rules, AgentWhitelistByKind) {
  std::set<std::string_view> allowed = {"ports", "status", "tail", "read", "search", "wait", "timeline", "exec",
                                        "send", "reset", "request_floor", "release_floor", "request_secret",
                                        "txn_status", "read_skill", "propose_skill", "who"};
  // Walking all of TAGS means a newly added kind is expected to be closed to agents until it is
  // listed above.
  for (size_t i = 0; i < std::size(zarv_proto::Request::TAGS); ++i)
    EXPECT_EQ(agent_may(i), allowed.contains(zarv_proto::Request::TAGS[i])) << zarv_proto::Request::TAGS[i];
}

TEST(Rules, DispatcherRefusals) {
  auto index = [](std::string_view tag) {
    for (size_t i = 0; i < std::size(zarv_proto::Request::TAGS); ++i)
      if (zarv_proto::Request::TAGS[i] == tag) return i;
    ADD_FAILURE() << tag;
    // ADD_FAILURE does not leave the lambda, so a value is still needed; it is a size_t because
    // both returns must deduce the same type.
    return size_t{0};
  };
  struct Case {
    std::string_view tag;
    std::string principal;
    bool agent;
    std::optional<std::string> refusal;
  } cases[] = {
      {"hello", "human", false, "already said hello"},
      {"attach", "human", false, "handled by the session"},
      {"watch", "human", false, "handled by the session"},
      {"yield", "human", false, "handled by the session"},
      {"request_floor", "human", false, "that's for agents; humans have the keyboard"},
      {"txn_status", "human", false, "that's for agents; humans have the keyboard"},
      {"request_floor", "bot#1", true, std::nullopt},
      {"get_remote", "me@laptop", false, "remote access is managed at the Mac itself"},
      {"remove_bench_mac", "me@laptop", false, "remote access is managed at the Mac itself"},
      {"get_remote", "human", false, std::nullopt},
      {"ports", "me@laptop", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dispatch_refusal(index(c.tag), c.principal, c.agent), c.refusal) << c.tag << " " << c.principal;
}

}  // namespace
