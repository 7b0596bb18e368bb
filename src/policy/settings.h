#pragma once
// The policy settings as a person writes them in config.toml: the [policy] table, a port's
// [ports.NAME.policy] table and the [agents.NAME] tables. Plain values; the configuration
// reader fills them, Policy::compile (policy.h) turns them into the judged form.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv_policy {

// The three word lists. The enumerators' numbers (0, 1, 2) are the order of the words.
enum class Trust : uint8_t { ReadOnly, Ask, Trusted };
enum class Action : uint8_t { Allow, Ask, Deny };
enum class Unattended : uint8_t { Policy, Allowlist, Observe };

inline constexpr std::array<std::string_view, 3> TRUST_WORDS = {"read-only", "ask", "trusted"};
inline constexpr std::array<std::string_view, 3> ACTION_WORDS = {"allow", "ask", "deny"};
inline constexpr std::array<std::string_view, 3> UNATTENDED_WORDS = {"policy", "allowlist", "observe"};

std::string_view name(Trust t);
std::string_view name(Action a);
std::string_view name(Unattended u);

// Exact, lower-case words; anything else is not in the list.
std::optional<Trust> parse_trust(std::string_view word);
std::optional<Action> parse_action(std::string_view word);
std::optional<Unattended> parse_unattended(std::string_view word);

// One rule. Every field is optional; an unset field places no condition.
struct Rule {
  std::optional<std::string> principal;  // glob over the principal ('*' and '?' are wild)
  std::optional<std::string> kind;       // "exec", "send_line", "send_raw", "ctrl" or "reset"
  std::optional<std::string> context;    // console context name ("linux", "uboot", ...)
  std::optional<std::string> payload;    // regular expression searched in the written text
  std::optional<std::string> unless;     // regular expression exempting a text from the rule

  bool operator==(const Rule&) const = default;
};

// Keys of a rule table, in record order (for the reader's "expected ..." lists).
inline constexpr std::array<std::string_view, 5> RULE_KEYS = {"principal", "kind", "context", "payload",
                                                              "unless"};

// The `rate` table; both numbers are required when the table is present.
struct Rate {
  uint32_t txn_per_min = 0;
  uint32_t bytes_per_min = 0;

  bool operator==(const Rate&) const = default;
};

inline constexpr std::array<std::string_view, 2> RATE_KEYS = {"txn_per_min", "bytes_per_min"};

// The [policy] table or a port's policy table. The empty value (all unset, all lists empty)
// is what a file without a [policy] table yields.
struct PolicyConfig {
  std::optional<Action> default_;               // key `default`; compiled as ask when unset
  std::optional<std::vector<std::string>> packs;  // unset: all five packs; empty list: none
  std::vector<Rule> allow;
  std::vector<Rule> ask;
  std::vector<Rule> deny;
  std::optional<Action> lines;            // compiled as ask when unset
  std::optional<Unattended> unattended;   // compiled as policy when unset
  std::optional<std::string> mode;        // "shared" or "observe"; checked at compilation
  std::optional<Rate> rate;               // compiled as 30 writes and 8192 bytes a minute

  // The settings that hold on a port: the port's scalar settings and `rate` (whole) where it
  // sets them, its `packs` list where set (an empty list included), and each rule list as the
  // global list followed by the port's. Without a port table, a copy of these settings.
  PolicyConfig merged(const std::optional<PolicyConfig>& port) const;
  PolicyConfig merged(const PolicyConfig& port) const;

  // Field by field, in key order; rule lists compare in order.
  static bool eq(const PolicyConfig& a, const PolicyConfig& b);
  bool operator==(const PolicyConfig&) const = default;
};

// Keys of a policy table, in record order.
inline constexpr std::array<std::string_view, 9> POLICY_KEYS = {
    "default", "packs", "allow", "ask", "deny", "lines", "unattended", "mode", "rate"};

// One [agents.NAME] table.
struct AgentPolicy {
  Trust trust = Trust::Ask;
  std::vector<std::string> ports;  // where `trusted` holds; empty means every port

  // The trust level on one port: read-only and ask hold everywhere; trusted holds on every
  // port when `ports` is empty, else only on the named ports (exact names) and is ask elsewhere.
  Trust on_port(std::string_view port) const;

  bool operator==(const AgentPolicy&) const = default;
};

inline constexpr std::array<std::string_view, 2> AGENT_KEYS = {"trust", "ports"};

// The [agents] table, kept in byte-wise order of the names.
using Agents = std::map<std::string, AgentPolicy, std::less<>>;

// The trust of an agent (by name, exact) on a port; an agent without a table is ask.
Trust trust_of(const Agents& agents, std::string_view agent, std::string_view port);

}  // namespace zarv_policy
