#pragma once
// The message the daemon sends to clients: the answer to every request and every pushed event,
// 31 kinds in a fixed order. JSON: one object whose "type" key names the kind, followed by its
// fields in declaration order. The txn reply carries a TxnResult whose fields stand beside the
// tag, absent optionals left out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/control.h"
#include "base/kinds.h"
#include "proto/json.h"
#include "proto/port.h"
#include "proto/remote.h"
#include "proto/setup.h"
#include "proto/skills.h"

namespace zarv_proto {

// The variants, each a plain struct; Reply::Welcome and the like name them.
namespace reply_variants {

struct Welcome {
  uint32_t proto = 0;
  std::string version;
  uint32_t pid = 0;
  bool operator==(const Welcome&) const = default;
};
struct Ports {
  std::vector<zarv_proto::PortInfo> ports;
  bool operator==(const Ports&) const = default;
};
struct Attached {
  zarv_proto::PortInfo port;
  uint64_t from = 0;
  uint64_t head = 0;
  bool operator==(const Attached&) const = default;
};
struct PortState {
  zarv_proto::PortInfo port;
  uint64_t cursor = 0;
  bool operator==(const PortState&) const = default;
};
struct Skipped {
  uint64_t from = 0;
  uint64_t to = 0;
  // Why, when it was not the console falling behind: "shared" when the port printed faster
  // than its consoles may be sent together and this one resumed at the newest bytes.
  std::optional<std::string> cause = std::nullopt;
  bool operator==(const Skipped&) const = default;
};
struct Status {
  std::string version;
  uint32_t pid = 0;
  uint64_t started = 0;
  uint64_t ports = 0;
  bool operator==(const Status&) const = default;
};
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Text {
  std::string port;
  zarv_proto::PortState state;
  std::string text;
  uint64_t from = 0;
  uint64_t next = 0;
  uint64_t head = 0;
  uint32_t lines = 0;
  std::optional<zarv_proto::Omitted> omitted;
  bool operator==(const Text&) const = default;
};
struct Matches {
  std::string port;
  std::vector<zarv_proto::SearchMatch> matches;
  uint64_t from = 0;
  uint64_t head = 0;
  bool truncated = false;
  bool operator==(const Matches&) const = default;
};
struct Waited {
  std::string port;
  zarv_proto::PortState state;
  bool matched = false;
  std::optional<std::string> line;
  std::optional<uint64_t> at;
  std::string text;
  uint64_t next = 0;
  std::optional<zarv_proto::Omitted> omitted;
  bool operator==(const Waited&) const = default;
};
struct Timeline {
  std::string text;
  uint32_t lines = 0;
  uint32_t omitted = 0;
  bool operator==(const Timeline&) const = default;
};
struct Txn {
  control::TxnResult result;  // its fields stand beside the tag
  bool operator==(const Txn&) const = default;
};
struct Tickets {
  std::vector<control::Ticket> tickets;
  bool operator==(const Tickets&) const = default;
};
struct Ticket {
  control::Ticket ticket;
  bool operator==(const Ticket&) const = default;
};
struct TicketClosed {
  uint64_t ticket = 0;
  std::string outcome;
  std::optional<std::string> reason;  // added later: why a ticket closed without an answer
  bool operator==(const TicketClosed&) const = default;
};
struct Floor {
  std::string port;
  control::Mode mode;
  bool frozen = false;
  bool operator==(const Floor&) const = default;
};
struct AgentActivity {
  std::string port;
  std::string principal;
  std::string kind;
  std::string payload;
  bool operator==(const AgentActivity&) const = default;
};
struct Who {
  std::string port;
  uint32_t humans = 0;
  std::vector<std::string> agents;
  control::Mode mode;
  bool frozen = false;
  bool operator==(const Who&) const = default;
};
struct Devices {
  std::vector<setup::DeviceInfo> devices;
  bool operator==(const Devices&) const = default;
};
struct Config {
  std::string path;
  uint32_t default_baud = 0;
  std::vector<setup::PortEntry> ports;
  bool operator==(const Config&) const = default;
};
struct Recent {
  std::vector<setup::JournalEntry> entries;
  bool operator==(const Recent&) const = default;
};
struct Overview {
  std::vector<zarv_proto::PortInfo> ports;
  std::vector<std::string> agents;
  bool frozen = false;
  bool operator==(const Overview&) const = default;
};
struct Policy {
  std::string path;
  setup::PolicyFields global;
  std::map<std::string, setup::PolicyFields> ports;
  std::vector<setup::AgentTrust> agents;
  std::vector<setup::PackInfo> packs;
  bool operator==(const Policy&) const = default;
};
struct PolicyTest {
  std::string action;
  std::string why;
  control::Context context = control::Context::Unknown;
  std::vector<std::string> notes;
  bool operator==(const PolicyTest&) const = default;
};
struct Skills {
  std::vector<skills::SkillInfo> skills;
  std::vector<std::string> agents;
  std::string console;
  bool operator==(const Skills&) const = default;
};
struct Skill {
  skills::SkillDetail skill;
  bool operator==(const Skill&) const = default;
};
struct SkillText {
  std::string port;
  std::string text;
  bool operator==(const SkillText&) const = default;
};
struct SkillProposed {
  std::string port;
  std::string principal;
  bool operator==(const SkillProposed&) const = default;
};
struct Remote {
  remote::RemoteState remote;
  bool operator==(const Remote&) const = default;
};
struct TokenCreated {
  std::string name;
  std::string secret;
  remote::RemoteState remote;
  bool operator==(const TokenCreated&) const = default;
};

}  // namespace reply_variants

struct Reply {
  using Welcome = reply_variants::Welcome;
  using Ports = reply_variants::Ports;
  using Attached = reply_variants::Attached;
  using PortState = reply_variants::PortState;
  using Skipped = reply_variants::Skipped;
  using Status = reply_variants::Status;
  using Ok = reply_variants::Ok;
  using Error = reply_variants::Error;
  using Text = reply_variants::Text;
  using Matches = reply_variants::Matches;
  using Waited = reply_variants::Waited;
  using Timeline = reply_variants::Timeline;
  using Txn = reply_variants::Txn;
  using Tickets = reply_variants::Tickets;
  using Ticket = reply_variants::Ticket;
  using TicketClosed = reply_variants::TicketClosed;
  using Floor = reply_variants::Floor;
  using AgentActivity = reply_variants::AgentActivity;
  using Who = reply_variants::Who;
  using Devices = reply_variants::Devices;
  using Config = reply_variants::Config;
  using Recent = reply_variants::Recent;
  using Overview = reply_variants::Overview;
  using Policy = reply_variants::Policy;
  using PolicyTest = reply_variants::PolicyTest;
  using Skills = reply_variants::Skills;
  using Skill = reply_variants::Skill;
  using SkillText = reply_variants::SkillText;
  using SkillProposed = reply_variants::SkillProposed;
  using Remote = reply_variants::Remote;
  using TokenCreated = reply_variants::TokenCreated;

  using Variant = std::variant<Welcome, Ports, Attached, PortState, Skipped, Status, Ok, Error, Text, Matches, Waited, Timeline, Txn, Tickets, Ticket, TicketClosed, Floor, AgentActivity, Who, Devices, Config, Recent, Overview, Policy, PolicyTest, Skills, Skill, SkillText, SkillProposed, Remote, TokenCreated>;
  static constexpr std::string_view TAG_KEY = "type";
  static constexpr std::string_view TYPE_NAME = "Reply";
  static constexpr std::string_view TAGS[] = {"welcome", "ports", "attached", "port_state", "skipped", "status", "ok", "error", "text", "matches", "waited", "timeline", "txn", "tickets", "ticket", "ticket_closed", "floor", "agent_activity", "who", "devices", "config", "recent", "overview", "policy", "policy_test", "skills", "skill", "skill_text", "skill_proposed", "remote", "token_created"};

  Variant value;

  Reply() = default;
  // From one of the kinds; the kind is moved into place by code compiled once, in reply.cpp.
  template <zarv_base::KindOf<Variant> A>
  Reply(A a) : value(make_kind(zarv_base::kind_index<A, Variant>, &a)) {}
  // Out of line: copying, comparing or destroying the variant instantiates code for every
  // kind, which would otherwise be compiled again in every file that does so.
  Reply(const Reply&);
  Reply(Reply&&) noexcept;
  Reply& operator=(const Reply&);
  Reply& operator=(Reply&&) noexcept;
  ~Reply();
  bool operator==(const Reply&) const;

  std::string_view tag() const { return TAGS[value.index()]; }

  // Appends the compact JSON form ({"type":"ok"} is 13 bytes).
  void to_json(std::string& out) const;
  void to_json(json::Writer& w) const;
  std::string to_json() const;
  // Appends the indented form (two spaces per level), for --json output.
  void to_json_pretty(std::string& out) const;
  std::string to_json_pretty() const;
  // Reads one whole JSON text (positions as for Request::from_json).
  static json::JsonResult<Reply> from_json(std::string_view text);
  static json::JsonResult<Reply> from_value(json::Value v);
  // The one-line diagnostic text form; a token's secret is never shown.
  void debug(std::string& out) const;
  std::string debug() const;
 private:
  // A variant holding the kind at `p` (alternative `index`), moved from there.
  static Variant make_kind(size_t index, void* p);
};

// The error reply: one line saying what went wrong.
inline Reply error(std::string message) { return Reply::Error{std::move(message)}; }

}  // namespace zarv_proto
