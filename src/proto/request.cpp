/*
 * Describes how each kind of client request maps to JSON fields, and defines the members of
 * Request that write, read, compare and print it. The first half is a table with one entry per
 * kind, pairing JSON keys with pointers to struct members. The second half is thin: the
 * conversions hand a Request, or the text to build one from, to shared helpers in detail and json.
 * The kind travels as an index, so the order of Variant and the order of TAGS in the header must
 * stay the same. Reading goes from tag to index, then to the fields of that kind, and last to a
 * check of what follows the object.
 */
#include "proto/request.h"

#include "proto/fields.h"

namespace zarv_proto::detail {

// The quoted keys are the names clients send, so renaming one breaks them even though the code
// still compiles; entries follow the member order of the struct, which is also the JSON field
// order. In this table opt always describes a std::optional member, while def describes optionals
// as well as plain bools such as agents_only. The added_later mark sits on the three ticket_notice
// fields, the ones left out of the JSON when false. Kinds without fields use ZARV_UNIT_DESC, and a
// struct that gains its first field has to move to ZARV_DESC.
ZARV_DESC(Request::Hello, "Hello", "struct variant Request::Hello",  //
          req("proto", &Request::Hello::proto), req("client", &Request::Hello::client))
ZARV_UNIT_DESC(Request::Ports, "Ports")
ZARV_DESC(Request::Attach, "Attach", "struct variant Request::Attach",  //
          req("port", &Request::Attach::port), req("from", &Request::Attach::from), req("read_only", &Request::Attach::read_only))
ZARV_UNIT_DESC(Request::Detach, "Detach")
ZARV_UNIT_DESC(Request::Break, "Break")
ZARV_UNIT_DESC(Request::Reload, "Reload")
ZARV_UNIT_DESC(Request::Status, "Status")
ZARV_DESC(Request::Tail, "Tail", "struct variant Request::Tail",  //
          req("port", &Request::Tail::port), req("lines", &Request::Tail::lines), req("max_bytes", &Request::Tail::max_bytes), req("ts", &Request::Tail::ts))
ZARV_DESC(Request::Read, "Read", "struct variant Request::Read",  //
          req("port", &Request::Read::port), req("since", &Request::Read::since), req("max_bytes", &Request::Read::max_bytes), req("ts", &Request::Read::ts))
ZARV_DESC(Request::Search, "Search", "struct variant Request::Search",  //
          req("port", &Request::Search::port), req("pattern", &Request::Search::pattern), req("since", &Request::Search::since), req("limit", &Request::Search::limit), req("context", &Request::Search::context))
ZARV_DESC(Request::Wait, "Wait", "struct variant Request::Wait",  //
          req("port", &Request::Wait::port), req("pattern", &Request::Wait::pattern), req("since", &Request::Wait::since), req("timeout_ms", &Request::Wait::timeout_ms), req("max_bytes", &Request::Wait::max_bytes))
ZARV_DESC(Request::Timeline, "Timeline", "struct variant Request::Timeline",  //
          req("ports", &Request::Timeline::ports), req("since", &Request::Timeline::since), opt("grep", &Request::Timeline::grep), req("max_bytes", &Request::Timeline::max_bytes))
ZARV_DESC(Request::Exec, "Exec", "struct variant Request::Exec",  //
          req("port", &Request::Exec::port), req("command", &Request::Exec::command), req("timeout_ms", &Request::Exec::timeout_ms), req("max_bytes", &Request::Exec::max_bytes), req("exit_code", &Request::Exec::exit_code), def("ticket_notice", &Request::Exec::ticket_notice).added_later())
ZARV_DESC(Request::Send, "Send", "struct variant Request::Send",  //
          req("port", &Request::Send::port), req("input", &Request::Send::input), def("ticket_notice", &Request::Send::ticket_notice).added_later())
ZARV_DESC(Request::Reset, "Reset", "struct variant Request::Reset",  //
          req("port", &Request::Reset::port), req("bootloader", &Request::Reset::bootloader), def("ticket_notice", &Request::Reset::ticket_notice).added_later())
ZARV_DESC(Request::RequestFloor, "RequestFloor", "struct variant Request::RequestFloor",  //
          req("port", &Request::RequestFloor::port), req("reason", &Request::RequestFloor::reason), req("seconds", &Request::RequestFloor::seconds))
ZARV_DESC(Request::ReleaseFloor, "ReleaseFloor", "struct variant Request::ReleaseFloor",  //
          req("port", &Request::ReleaseFloor::port))
ZARV_DESC(Request::RequestSecret, "RequestSecret", "struct variant Request::RequestSecret",  //
          req("port", &Request::RequestSecret::port), req("reason", &Request::RequestSecret::reason))
ZARV_DESC(Request::TxnStatus, "TxnStatus", "struct variant Request::TxnStatus",  //
          req("ticket", &Request::TxnStatus::ticket), req("wait_ms", &Request::TxnStatus::wait_ms))
ZARV_DESC(Request::ReadSkill, "ReadSkill", "struct variant Request::ReadSkill",  //
          req("port", &Request::ReadSkill::port))
ZARV_DESC(Request::ProposeSkill, "ProposeSkill", "struct variant Request::ProposeSkill",  //
          req("port", &Request::ProposeSkill::port), req("notes", &Request::ProposeSkill::notes), def("description", &Request::ProposeSkill::description))
ZARV_UNIT_DESC(Request::Approvals, "Approvals")
ZARV_DESC(Request::Decide, "Decide", "struct variant Request::Decide",  //
          req("ticket", &Request::Decide::ticket), req("decision", &Request::Decide::decision))
ZARV_DESC(Request::SecretInput, "SecretInput", "struct variant Request::SecretInput",  //
          req("ticket", &Request::SecretInput::ticket), req("data", &Request::SecretInput::data).mask())
ZARV_DESC(Request::Delegate, "Delegate", "struct variant Request::Delegate",  //
          req("port", &Request::Delegate::port), req("agent", &Request::Delegate::agent), req("seconds", &Request::Delegate::seconds))
ZARV_DESC(Request::TakeBack, "TakeBack", "struct variant Request::TakeBack",  //
          req("port", &Request::TakeBack::port))
ZARV_DESC(Request::Observe, "Observe", "struct variant Request::Observe",  //
          req("port", &Request::Observe::port))
ZARV_DESC(Request::Share, "Share", "struct variant Request::Share",  //
          req("port", &Request::Share::port))
ZARV_UNIT_DESC(Request::Freeze, "Freeze")
ZARV_UNIT_DESC(Request::Thaw, "Thaw")
ZARV_DESC(Request::LetGo, "LetGo", "struct variant Request::LetGo",  //
          req("port", &Request::LetGo::port))
ZARV_DESC(Request::Yield, "Yield", "struct variant Request::Yield",  //
          req("port", &Request::Yield::port))
ZARV_DESC(Request::Who, "Who", "struct variant Request::Who",  //
          req("port", &Request::Who::port))
ZARV_DESC(Request::Devices, "Devices", "struct variant Request::Devices",  //
          req("holders", &Request::Devices::holders))
ZARV_UNIT_DESC(Request::GetConfig, "GetConfig")
ZARV_DESC(Request::SetPort, "SetPort", "struct variant Request::SetPort",  //
          req("name", &Request::SetPort::name), opt("previous", &Request::SetPort::previous), opt("bind", &Request::SetPort::bind), req("fields", &Request::SetPort::fields))
ZARV_DESC(Request::RemovePort, "RemovePort", "struct variant Request::RemovePort",  //
          req("name", &Request::RemovePort::name))
ZARV_DESC(Request::Recent, "Recent", "struct variant Request::Recent",  //
          req("limit", &Request::Recent::limit), def("agents_only", &Request::Recent::agents_only))
ZARV_UNIT_DESC(Request::GetPolicy, "GetPolicy")
ZARV_DESC(Request::SetPolicy, "SetPolicy", "struct variant Request::SetPolicy",  //
          opt("port", &Request::SetPolicy::port), opt("policy", &Request::SetPolicy::policy))
ZARV_DESC(Request::SetAgent, "SetAgent", "struct variant Request::SetAgent",  //
          req("name", &Request::SetAgent::name), req("trust", &Request::SetAgent::trust), req("ports", &Request::SetAgent::ports))
ZARV_DESC(Request::TestPolicy, "TestPolicy", "struct variant Request::TestPolicy",  //
          req("port", &Request::TestPolicy::port), req("agent", &Request::TestPolicy::agent), def("kind", &Request::TestPolicy::kind), req("command", &Request::TestPolicy::command), def("context", &Request::TestPolicy::context))
ZARV_UNIT_DESC(Request::Skills, "Skills")
ZARV_DESC(Request::GetSkill, "GetSkill", "struct variant Request::GetSkill",  //
          req("port", &Request::GetSkill::port))
ZARV_DESC(Request::SaveSkill, "SaveSkill", "struct variant Request::SaveSkill",  //
          req("port", &Request::SaveSkill::port), opt("description", &Request::SaveSkill::description), req("notes", &Request::SaveSkill::notes), req("publish", &Request::SaveSkill::publish))
ZARV_DESC(Request::DropProposal, "DropProposal", "struct variant Request::DropProposal",  //
          req("port", &Request::DropProposal::port))
ZARV_UNIT_DESC(Request::GetRemote, "GetRemote")
ZARV_DESC(Request::SetRemote, "SetRemote", "struct variant Request::SetRemote",  //
          req("fields", &Request::SetRemote::fields))
ZARV_DESC(Request::SwitchRemote, "SwitchRemote", "struct variant Request::SwitchRemote",  //
          req("on", &Request::SwitchRemote::on))
ZARV_DESC(Request::CreateToken, "CreateToken", "struct variant Request::CreateToken",  //
          req("name", &Request::CreateToken::name), req("role", &Request::CreateToken::role), def("ports", &Request::CreateToken::ports), def("expires_s", &Request::CreateToken::expires_s))
ZARV_DESC(Request::GrantKey, "GrantKey", "struct variant Request::GrantKey",  //
          req("name", &Request::GrantKey::name), req("role", &Request::GrantKey::role), def("ports", &Request::GrantKey::ports), req("key", &Request::GrantKey::key))
ZARV_DESC(Request::RevokeAccess, "RevokeAccess", "struct variant Request::RevokeAccess",  //
          req("name", &Request::RevokeAccess::name))
ZARV_DESC(Request::AddBenchMac, "AddBenchMac", "struct variant Request::AddBenchMac",  //
          req("name", &Request::AddBenchMac::name), req("ssh", &Request::AddBenchMac::ssh))
ZARV_DESC(Request::RemoveBenchMac, "RemoveBenchMac", "struct variant Request::RemoveBenchMac",  //
          req("name", &Request::RemoveBenchMac::name))
ZARV_DESC(Request::Watch, "Watch", "struct variant Request::Watch",  //
          def("notifications", &Request::Watch::notifications))

}  // namespace zarv_proto::detail

namespace zarv_proto {

// Copies the active alternative with all its strings and vectors, so it can allocate and throw.
Request::Request(const Request&) = default;
// Being noexcept lets a growing std::vector of requests move its elements instead of copying them.
// The source keeps its kind, so its tag() still answers as before, but its strings and vectors are
// left with unspecified contents.
Request::Request(Request&&) noexcept = default;
// With the same kind on both sides the members are assigned in place; otherwise the old
// alternative is replaced by one of the new kind.
Request& Request::operator=(const Request&) = default;
Request& Request::operator=(Request&&) noexcept = default;
// Because a destructor is declared, the compiler would not supply move operations by itself;
// without the explicit ones above, moving a request would quietly copy it.
Request::~Request() = default;
// The void pointer hides the type, so the compiler cannot catch an index that does not match the
// object at p. The converting constructor keeps them in step by deriving both from A: a
// Request::Attach comes with index 2, after Hello at 0 and Ports at 1, and tag() then reads
// TAGS[2], "attach". The object at p still belongs to the caller, here the constructor's own
// parameter, and is left moved from.
Request::Variant Request::make_kind(size_t index, void* p) { return zarv_base::move_into_variant<Variant>(index, p); }
// Different kinds are unequal before any field is looked at; two requests of the same kind without
// fields, such as two Detach, are always equal.
bool Request::operator==(const Request&) const = default;

// Both string forms end up here. A kind without fields gives just the tag, as in
// {"type":"detach"}.
void Request::to_json(json::Writer& w) const { detail::write_tagged(w, *this); }
void Request::to_json(std::string& out) const {
  json::Writer w(out);
  // Passing the writer picks the json::Writer overload, so this is not a recursive call.
  to_json(w);
}
std::string Request::to_json() const {
  std::string out;
  // A starting size that spares short requests repeated growth; it is no limit, and longer ones
  // still enlarge the string.
  out.reserve(128);
  to_json(out);
  return out;
}

// Checks run in a fixed order and the first failure is returned: the tag, then the fields, then
// the end of the text. A text with both a bad field and trailing characters therefore reports the
// field.
json::JsonResult<Request> Request::from_json(std::string_view text) {
  // Splits the object into the index of the named kind, the remaining fields and the place where
  // the object ended.
  auto split = json::parse_tagged(text, TAG_KEY, TAGS, TYPE_NAME);
  if (!split) return std::unexpected(std::move(split.error()));
  // Only rest is moved out of split, so split->end can still be used below.
  auto msg = detail::read_variant<Request>(split->variant, std::move(split->rest));
  if (!msg) return msg;
  // A complete object is not enough: {"type":"detach"} x is refused here, although its tag and
  // fields were read. The result has another type than msg, so its error is wrapped again.
  if (auto t = json::check_trailing(text, split->end); !t) return std::unexpected(std::move(t.error()));
  return msg;
}

// There is no text left at this point, hence no check for trailing characters; the value is moved
// through to avoid copying it.
json::JsonResult<Request> Request::from_value(json::Value v) { return detail::read_tagged<Request>(std::move(v)); }

// The data field of SecretInput is marked with mask() in the table above; a new field that holds a
// secret needs the same mark to stay out of this output.
void Request::debug(std::string& out) const { detail::debug_tagged(out, *this); }
std::string Request::debug() const {
  std::string out;
  debug(out);
  return out;
}

}  // namespace zarv_proto
