#pragma once
// The policy requests: showing the policy settings, agents' trust and the built-in packs,
// testing one agent write against a port's policy with notes for a person, and editing the
// [policy], [ports.NAME.policy] and [agents.NAME] tables in place.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/edit/host.h"
#include "policy/policy.h"
#include "policy/settings.h"
#include "proto/control.h"
#include "proto/reply.h"
#include "proto/setup.h"

namespace zarv_daemon::rules {

// The settings as the protocol shows them.
zarv_proto::setup::PolicyFields fields(const zarv_policy::PolicyConfig& policy);
zarv_proto::setup::RuleFields rule_fields(const zarv_policy::Rule& rule);
zarv_proto::setup::AgentTrust trust_entry(const std::string& name, const zarv_policy::AgentPolicy& agent);

// The `policy` reply for a configuration: the global policy, the ports with their own
// policy table, the agents and the built-in packs.
zarv_proto::Reply::Policy policy_reply(const config::Config& config, std::string path);
zarv_proto::Reply get_policy(const setup::Host& host);

// What the daemon's state says about one tested write, besides the rules.
struct TestState {
  std::string port;                         // the port's own name
  bool frozen = false;
  zarv_proto::control::Mode mode;
  bool attached = false;
  zarv_policy::Unattended unattended = zarv_policy::Unattended::Policy;
};
// The answer of a policy test from the rules' verdict and the daemon's state.
zarv_proto::Reply::PolicyTest decide(const TestState& state, zarv_policy::Kind kind, std::string_view agent,
                                     zarv_proto::control::Context context, const zarv_policy::Verdict& rules);

// What the policy would do with one write right now; nothing is written or sent.
zarv_proto::Reply test_policy(const setup::Host& host, std::string_view port, std::string_view agent,
                              const std::optional<std::string>& kind, std::string_view command,
                              std::optional<zarv_proto::control::Context> context);

// The configuration text with an agent's trust set ("ask" removes its table).
std::expected<std::string, std::string> set_agent_text(std::string_view text, std::string_view name,
                                                       std::string_view trust, const std::vector<std::string>& ports);
// The configuration text with the global policy (no port) or a port's policy set, or
// removed when `policy` is nothing.
std::expected<std::string, std::string> set_policy_text(std::string_view text, const std::optional<std::string>& port,
                                                        const std::optional<zarv_proto::setup::PolicyFields>& policy);
// A rule list as the multi-line TOML array the policy editor writes.
std::string rule_array_text(const std::vector<zarv_proto::setup::RuleFields>& rules);
// A rule value: a literal string for a pattern with backslashes that one can hold, else a
// basic string.
std::string rule_value_text(std::string_view text);

// The requests: `ok` or `error`.
boost::asio::awaitable<zarv_proto::Reply> set_agent(setup::Host& host, std::string name, std::string trust,
                                                    std::vector<std::string> ports);
boost::asio::awaitable<zarv_proto::Reply> set_policy(setup::Host& host, std::optional<std::string> port,
                                                     std::optional<zarv_proto::setup::PolicyFields> policy);

}  // namespace zarv_daemon::rules
