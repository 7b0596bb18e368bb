#pragma once
// The message a client sends to the daemon: 55 kinds in a fixed order (the order is part of the
// format: the unknown-variant message lists the tags in it, and access scoping goes by it).
// JSON: one object whose "type" key names the kind, followed by its fields in declaration
// order; no key is ever left out (an absent optional is null).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/control.h"
#include "base/kinds.h"
#include "proto/json.h"
#include "proto/remote.h"
#include "proto/setup.h"
#include "proto/since.h"

namespace zarv_proto {

// What clients ask for when their user names no amount: the last lines a tail or a console
// starts with, and the output budget of a tail, read, wait, timeline or exec.
inline constexpr uint32_t DEFAULT_TAIL_LINES = 50;
inline constexpr uint32_t DEFAULT_MAX_BYTES = 16384;

// The variants, each a plain struct; Request::Hello and the like name them.
namespace request_variants {

struct Hello {
  uint32_t proto = 0;
  std::string client;
  bool operator==(const Hello&) const = default;
};
struct Ports {
  bool operator==(const Ports&) const = default;
};
struct Attach {
  std::string port;
  Since from;
  bool read_only = false;
  bool operator==(const Attach&) const = default;
};
struct Detach {
  bool operator==(const Detach&) const = default;
};
struct Break {
  bool operator==(const Break&) const = default;
};
struct Reload {
  bool operator==(const Reload&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Tail {
  std::string port;
  uint32_t lines = 0;
  uint32_t max_bytes = 0;
  bool ts = false;
  bool operator==(const Tail&) const = default;
};
struct Read {
  std::string port;
  Since since;
  uint32_t max_bytes = 0;
  bool ts = false;
  bool operator==(const Read&) const = default;
};
struct Search {
  std::string port;
  std::string pattern;
  Since since;
  uint32_t limit = 0;
  uint32_t context = 0;
  bool operator==(const Search&) const = default;
};
struct Wait {
  std::string port;
  std::string pattern;
  Since since;
  uint64_t timeout_ms = 0;
  uint32_t max_bytes = 0;
  bool operator==(const Wait&) const = default;
};
struct Timeline {
  std::vector<std::string> ports;
  Since since;
  std::optional<std::string> grep;
  uint32_t max_bytes = 0;
  bool operator==(const Timeline&) const = default;
};
struct Exec {
  std::string port;
  std::string command;
  uint64_t timeout_ms = 0;
  uint32_t max_bytes = 0;
  bool exit_code = false;
  // Asked by a client that shows a person at once that a write waits for an answer: when the
  // write opens an approval ticket, a `ticket` reply naming it comes first, then the answer.
  // Left out of the JSON when false, as older clients never send it.
  bool ticket_notice = false;
  bool operator==(const Exec&) const = default;
};
struct Send {
  std::string port;
  control::SendInput input;
  bool ticket_notice = false;  // as for Exec
  bool operator==(const Send&) const = default;
};
struct Reset {
  std::string port;
  bool bootloader = false;
  bool ticket_notice = false;  // as for Exec
  bool operator==(const Reset&) const = default;
};
struct RequestFloor {
  std::string port;
  std::string reason;
  uint32_t seconds = 0;
  bool operator==(const RequestFloor&) const = default;
};
struct ReleaseFloor {
  std::string port;
  bool operator==(const ReleaseFloor&) const = default;
};
struct RequestSecret {
  std::string port;
  std::string reason;
  bool operator==(const RequestSecret&) const = default;
};
struct TxnStatus {
  uint64_t ticket = 0;
  uint64_t wait_ms = 0;
  bool operator==(const TxnStatus&) const = default;
};
struct ReadSkill {
  std::string port;
  bool operator==(const ReadSkill&) const = default;
};
struct ProposeSkill {
  std::string port;
  std::string notes;
  std::optional<std::string> description;
  bool operator==(const ProposeSkill&) const = default;
};
struct Approvals {
  bool operator==(const Approvals&) const = default;
};
struct Decide {
  uint64_t ticket = 0;
  control::Decision decision = control::Decision::Once;
  bool operator==(const Decide&) const = default;
};
struct SecretInput {
  uint64_t ticket = 0;
  std::string data;
  bool operator==(const SecretInput&) const = default;
};
struct Delegate {
  std::string port;
  std::string agent;
  uint32_t seconds = 0;
  bool operator==(const Delegate&) const = default;
};
struct TakeBack {
  std::string port;
  bool operator==(const TakeBack&) const = default;
};
struct Observe {
  std::string port;
  bool operator==(const Observe&) const = default;
};
struct Share {
  std::string port;
  bool operator==(const Share&) const = default;
};
struct Freeze {
  bool operator==(const Freeze&) const = default;
};
struct Thaw {
  bool operator==(const Thaw&) const = default;
};
struct LetGo {
  std::string port;
  bool operator==(const LetGo&) const = default;
};
struct Yield {
  std::string port;
  bool operator==(const Yield&) const = default;
};
struct Who {
  std::string port;
  bool operator==(const Who&) const = default;
};
struct Devices {
  bool holders = false;
  bool operator==(const Devices&) const = default;
};
struct GetConfig {
  bool operator==(const GetConfig&) const = default;
};
struct SetPort {
  std::string name;
  std::optional<std::string> previous;
  std::optional<std::string> bind;
  setup::PortFields fields;
  bool operator==(const SetPort&) const = default;
};
struct RemovePort {
  std::string name;
  bool operator==(const RemovePort&) const = default;
};
struct Recent {
  uint32_t limit = 0;
  bool agents_only = false;
  bool operator==(const Recent&) const = default;
};
struct GetPolicy {
  bool operator==(const GetPolicy&) const = default;
};
struct SetPolicy {
  std::optional<std::string> port;
  std::optional<setup::PolicyFields> policy;
  bool operator==(const SetPolicy&) const = default;
};
struct SetAgent {
  std::string name;
  std::string trust;
  std::vector<std::string> ports;
  bool operator==(const SetAgent&) const = default;
};
struct TestPolicy {
  std::string port;
  std::string agent;
  std::optional<std::string> kind;
  std::string command;
  std::optional<control::Context> context;
  bool operator==(const TestPolicy&) const = default;
};
struct Skills {
  bool operator==(const Skills&) const = default;
};
struct GetSkill {
  std::string port;
  bool operator==(const GetSkill&) const = default;
};
struct SaveSkill {
  std::string port;
  std::optional<std::string> description;
  std::string notes;
  bool publish = false;
  bool operator==(const SaveSkill&) const = default;
};
struct DropProposal {
  std::string port;
  bool operator==(const DropProposal&) const = default;
};
struct GetRemote {
  bool operator==(const GetRemote&) const = default;
};
struct SetRemote {
  remote::RemoteFields fields;
  bool operator==(const SetRemote&) const = default;
};
struct SwitchRemote {
  bool on = false;
  bool operator==(const SwitchRemote&) const = default;
};
struct CreateToken {
  std::string name;
  std::string role;
  std::optional<std::vector<std::string>> ports;
  std::optional<uint64_t> expires_s;
  bool operator==(const CreateToken&) const = default;
};
struct GrantKey {
  std::string name;
  std::string role;
  std::optional<std::vector<std::string>> ports;
  std::string key;
  bool operator==(const GrantKey&) const = default;
};
struct RevokeAccess {
  std::string name;
  bool operator==(const RevokeAccess&) const = default;
};
struct AddBenchMac {
  std::string name;
  std::string ssh;
  bool operator==(const AddBenchMac&) const = default;
};
struct RemoveBenchMac {
  std::string name;
  bool operator==(const RemoveBenchMac&) const = default;
};
struct Watch {
  bool notifications = false;
  bool operator==(const Watch&) const = default;
};

}  // namespace request_variants

struct Request {
  using Hello = request_variants::Hello;
  using Ports = request_variants::Ports;
  using Attach = request_variants::Attach;
  using Detach = request_variants::Detach;
  using Break = request_variants::Break;
  using Reload = request_variants::Reload;
  using Status = request_variants::Status;
  using Tail = request_variants::Tail;
  using Read = request_variants::Read;
  using Search = request_variants::Search;
  using Wait = request_variants::Wait;
  using Timeline = request_variants::Timeline;
  using Exec = request_variants::Exec;
  using Send = request_variants::Send;
  using Reset = request_variants::Reset;
  using RequestFloor = request_variants::RequestFloor;
  using ReleaseFloor = request_variants::ReleaseFloor;
  using RequestSecret = request_variants::RequestSecret;
  using TxnStatus = request_variants::TxnStatus;
  using ReadSkill = request_variants::ReadSkill;
  using ProposeSkill = request_variants::ProposeSkill;
  using Approvals = request_variants::Approvals;
  using Decide = request_variants::Decide;
  using SecretInput = request_variants::SecretInput;
  using Delegate = request_variants::Delegate;
  using TakeBack = request_variants::TakeBack;
  using Observe = request_variants::Observe;
  using Share = request_variants::Share;
  using Freeze = request_variants::Freeze;
  using Thaw = request_variants::Thaw;
  using LetGo = request_variants::LetGo;
  using Yield = request_variants::Yield;
  using Who = request_variants::Who;
  using Devices = request_variants::Devices;
  using GetConfig = request_variants::GetConfig;
  using SetPort = request_variants::SetPort;
  using RemovePort = request_variants::RemovePort;
  using Recent = request_variants::Recent;
  using GetPolicy = request_variants::GetPolicy;
  using SetPolicy = request_variants::SetPolicy;
  using SetAgent = request_variants::SetAgent;
  using TestPolicy = request_variants::TestPolicy;
  using Skills = request_variants::Skills;
  using GetSkill = request_variants::GetSkill;
  using SaveSkill = request_variants::SaveSkill;
  using DropProposal = request_variants::DropProposal;
  using GetRemote = request_variants::GetRemote;
  using SetRemote = request_variants::SetRemote;
  using SwitchRemote = request_variants::SwitchRemote;
  using CreateToken = request_variants::CreateToken;
  using GrantKey = request_variants::GrantKey;
  using RevokeAccess = request_variants::RevokeAccess;
  using AddBenchMac = request_variants::AddBenchMac;
  using RemoveBenchMac = request_variants::RemoveBenchMac;
  using Watch = request_variants::Watch;

  using Variant = std::variant<Hello, Ports, Attach, Detach, Break, Reload, Status, Tail, Read, Search, Wait, Timeline, Exec, Send, Reset, RequestFloor, ReleaseFloor, RequestSecret, TxnStatus, ReadSkill, ProposeSkill, Approvals, Decide, SecretInput, Delegate, TakeBack, Observe, Share, Freeze, Thaw, LetGo, Yield, Who, Devices, GetConfig, SetPort, RemovePort, Recent, GetPolicy, SetPolicy, SetAgent, TestPolicy, Skills, GetSkill, SaveSkill, DropProposal, GetRemote, SetRemote, SwitchRemote, CreateToken, GrantKey, RevokeAccess, AddBenchMac, RemoveBenchMac, Watch>;
  static constexpr std::string_view TAG_KEY = "type";
  static constexpr std::string_view TYPE_NAME = "Request";
  static constexpr std::string_view TAGS[] = {"hello", "ports", "attach", "detach", "break", "reload", "status", "tail", "read", "search", "wait", "timeline", "exec", "send", "reset", "request_floor", "release_floor", "request_secret", "txn_status", "read_skill", "propose_skill", "approvals", "decide", "secret_input", "delegate", "take_back", "observe", "share", "freeze", "thaw", "let_go", "yield", "who", "devices", "get_config", "set_port", "remove_port", "recent", "get_policy", "set_policy", "set_agent", "test_policy", "skills", "get_skill", "save_skill", "drop_proposal", "get_remote", "set_remote", "switch_remote", "create_token", "grant_key", "revoke_access", "add_bench_mac", "remove_bench_mac", "watch"};

  Variant value;

  Request() = default;
  // From one of the kinds; the kind is moved into place by code compiled once, in request.cpp.
  template <zarv_base::KindOf<Variant> A>
  Request(A a) : value(make_kind(zarv_base::kind_index<A, Variant>, &a)) {}
  // Out of line: copying, comparing or destroying the variant instantiates code for every
  // kind, which would otherwise be compiled again in every file that does so.
  Request(const Request&);
  Request(Request&&) noexcept;
  Request& operator=(const Request&);
  Request& operator=(Request&&) noexcept;
  ~Request();
  bool operator==(const Request&) const;

  // The wire tag of this request ("hello", "attach", ...).
  std::string_view tag() const { return TAGS[value.index()]; }

  // Appends the compact JSON form.
  void to_json(std::string& out) const;
  void to_json(json::Writer& w) const;
  std::string to_json() const;
  // Reads one whole JSON text. Failures of the text itself (syntax, the "type" tag, trailing
  // characters) carry " at line L column C"; failures of the fields carry none.
  static json::JsonResult<Request> from_json(std::string_view text);
  // Reads an already parsed value (no positions in any error).
  static json::JsonResult<Request> from_value(json::Value v);
  // The one-line diagnostic text form; the secret of secret_input is never shown.
  void debug(std::string& out) const;
  std::string debug() const;
 private:
  // A variant holding the kind at `p` (alternative `index`), moved from there.
  static Variant make_kind(size_t index, void* p);
};

}  // namespace zarv_proto
