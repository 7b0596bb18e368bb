/*
 * Describes the kinds of reply for JSON and implements writing, reading and diagnostic text for
 * the Reply type that holds one of them. The descriptions in the first half drive the shared
 * templates called in the second half, so the methods contain no code for single kinds. Writing
 * passes through one Writer overload, whether the output is compact or indented. Reading starts
 * either from raw text, which is split by tag first, or from a value that is already parsed.
 */
#include "proto/reply.h"

#include "proto/fields.h"

namespace zarv_proto::detail {

// The strings give the kind's name, the wording for what was expected, and the JSON key of each
// member. Whether a field is req or opt is set per kind: omitted is optional in Text and Waited
// but required in Timeline. Status passes its ports through CountCodec instead of the default
// handling for the member's type.
ZARV_DESC(Reply::Welcome, "Welcome", "struct variant Reply::Welcome",  //
          req("proto", &Reply::Welcome::proto), req("version", &Reply::Welcome::version), req("pid", &Reply::Welcome::pid))
ZARV_DESC(Reply::Ports, "Ports", "struct variant Reply::Ports",  //
          req("ports", &Reply::Ports::ports))
ZARV_DESC(Reply::Attached, "Attached", "struct variant Reply::Attached",  //
          req("port", &Reply::Attached::port), req("from", &Reply::Attached::from), req("head", &Reply::Attached::head))
ZARV_DESC(Reply::PortState, "PortState", "struct variant Reply::PortState",  //
          req("port", &Reply::PortState::port), req("cursor", &Reply::PortState::cursor))
ZARV_DESC(Reply::Skipped, "Skipped", "struct variant Reply::Skipped",  //
          req("from", &Reply::Skipped::from), req("to", &Reply::Skipped::to), opt("cause", &Reply::Skipped::cause).added_later())
ZARV_DESC(Reply::Status, "Status", "struct variant Reply::Status",  //
          req("version", &Reply::Status::version), req("pid", &Reply::Status::pid), req("started", &Reply::Status::started), req<CountCodec>("ports", &Reply::Status::ports))
ZARV_UNIT_DESC(Reply::Ok, "Ok")
ZARV_DESC(Reply::Error, "Error", "struct variant Reply::Error",  //
          req("message", &Reply::Error::message))
ZARV_DESC(Reply::Text, "Text", "struct variant Reply::Text",  //
          req("port", &Reply::Text::port), req("state", &Reply::Text::state), req("text", &Reply::Text::text), req("from", &Reply::Text::from), req("next", &Reply::Text::next), req("head", &Reply::Text::head), req("lines", &Reply::Text::lines), opt("omitted", &Reply::Text::omitted))
ZARV_DESC(Reply::Matches, "Matches", "struct variant Reply::Matches",  //
          req("port", &Reply::Matches::port), req("matches", &Reply::Matches::matches), req("from", &Reply::Matches::from), req("head", &Reply::Matches::head), req("truncated", &Reply::Matches::truncated))
ZARV_DESC(Reply::Waited, "Waited", "struct variant Reply::Waited",  //
          req("port", &Reply::Waited::port), req("state", &Reply::Waited::state), req("matched", &Reply::Waited::matched), opt("line", &Reply::Waited::line), opt("at", &Reply::Waited::at), req("text", &Reply::Waited::text), req("next", &Reply::Waited::next), opt("omitted", &Reply::Waited::omitted))
ZARV_DESC(Reply::Timeline, "Timeline", "struct variant Reply::Timeline",  //
          req("text", &Reply::Timeline::text), req("lines", &Reply::Timeline::lines), req("omitted", &Reply::Timeline::omitted))
template <>
struct Desc<Reply::Txn> {
  // Txn is specialised by hand because it sets inline_record, which the macro calls around it do
  // not pass.
  static constexpr std::string_view name = "Txn";
  // The expected type is named TxnResult here, unlike the "struct variant Reply::" wording of the
  // neighbouring kinds.
  static constexpr std::string_view expecting = "struct TxnResult";
  static constexpr bool inline_record = true;
  static constexpr auto fields = std::make_tuple(req("result", &Reply::Txn::result));
};
// Among the kinds below, the secret in TokenCreated is the one field marked with mask(); keep that
// mark when editing the entry.
ZARV_DESC(Reply::Tickets, "Tickets", "struct variant Reply::Tickets",  //
          req("tickets", &Reply::Tickets::tickets))
ZARV_DESC(Reply::Ticket, "Ticket", "struct variant Reply::Ticket",  //
          req("ticket", &Reply::Ticket::ticket))
ZARV_DESC(Reply::TicketClosed, "TicketClosed", "struct variant Reply::TicketClosed",  //
          req("ticket", &Reply::TicketClosed::ticket), req("outcome", &Reply::TicketClosed::outcome),
          opt("reason", &Reply::TicketClosed::reason).added_later())
ZARV_DESC(Reply::Floor, "Floor", "struct variant Reply::Floor",  //
          req("port", &Reply::Floor::port), req("mode", &Reply::Floor::mode), req("frozen", &Reply::Floor::frozen))
ZARV_DESC(Reply::AgentActivity, "AgentActivity", "struct variant Reply::AgentActivity",  //
          req("port", &Reply::AgentActivity::port), req("principal", &Reply::AgentActivity::principal), req("kind", &Reply::AgentActivity::kind), req("payload", &Reply::AgentActivity::payload))
ZARV_DESC(Reply::Who, "Who", "struct variant Reply::Who",  //
          req("port", &Reply::Who::port), req("humans", &Reply::Who::humans), req("agents", &Reply::Who::agents), req("mode", &Reply::Who::mode), req("frozen", &Reply::Who::frozen))
ZARV_DESC(Reply::Devices, "Devices", "struct variant Reply::Devices",  //
          req("devices", &Reply::Devices::devices))
ZARV_DESC(Reply::Config, "Config", "struct variant Reply::Config",  //
          req("path", &Reply::Config::path), req("default_baud", &Reply::Config::default_baud), req("ports", &Reply::Config::ports))
ZARV_DESC(Reply::Recent, "Recent", "struct variant Reply::Recent",  //
          req("entries", &Reply::Recent::entries))
ZARV_DESC(Reply::Overview, "Overview", "struct variant Reply::Overview",  //
          req("ports", &Reply::Overview::ports), req("agents", &Reply::Overview::agents), req("frozen", &Reply::Overview::frozen))
ZARV_DESC(Reply::Policy, "Policy", "struct variant Reply::Policy",  //
          req("path", &Reply::Policy::path), req("global", &Reply::Policy::global), req("ports", &Reply::Policy::ports), req("agents", &Reply::Policy::agents), req("packs", &Reply::Policy::packs))
ZARV_DESC(Reply::PolicyTest, "PolicyTest", "struct variant Reply::PolicyTest",  //
          req("action", &Reply::PolicyTest::action), req("why", &Reply::PolicyTest::why), req("context", &Reply::PolicyTest::context), req("notes", &Reply::PolicyTest::notes))
ZARV_DESC(Reply::Skills, "Skills", "struct variant Reply::Skills",  //
          req("skills", &Reply::Skills::skills), req("agents", &Reply::Skills::agents), req("console", &Reply::Skills::console))
ZARV_DESC(Reply::Skill, "Skill", "struct variant Reply::Skill",  //
          req("skill", &Reply::Skill::skill))
ZARV_DESC(Reply::SkillText, "SkillText", "struct variant Reply::SkillText",  //
          req("port", &Reply::SkillText::port), req("text", &Reply::SkillText::text))
ZARV_DESC(Reply::SkillProposed, "SkillProposed", "struct variant Reply::SkillProposed",  //
          req("port", &Reply::SkillProposed::port), req("principal", &Reply::SkillProposed::principal))
ZARV_DESC(Reply::Remote, "Remote", "struct variant Reply::Remote",  //
          req("remote", &Reply::Remote::remote))
ZARV_DESC(Reply::TokenCreated, "TokenCreated", "struct variant Reply::TokenCreated",  //
          req("name", &Reply::TokenCreated::name), req("secret", &Reply::TokenCreated::secret).mask(), req("remote", &Reply::TokenCreated::remote))

}  // namespace zarv_proto::detail

namespace zarv_proto {

// Defining these members here, though defaulted, keeps the code that copies, moves and destroys
// the alternatives in this one source file instead of in each file that uses Reply.
Reply::Reply(const Reply&) = default;
// With noexcept, a std::vector of replies moves its elements when it grows; without it, the vector
// would copy them.
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(const Reply&) = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;
// p carries no type, so index must be the position of the alternative p really points to; the
// compiler cannot check this. The object is moved from, so its old contents must not be relied on
// afterwards.
Reply::Variant Reply::make_kind(size_t index, void* p) { return zarv_base::move_into_variant<Variant>(index, p); }
bool Reply::operator==(const Reply&) const = default;

// The other JSON writers end up here. The Writer already knows whether to indent, so both styles
// share the same field logic.
void Reply::to_json(json::Writer& w) const { detail::write_tagged(w, *this); }
void Reply::to_json(std::string& out) const {
  json::Writer w(out);
  // The argument is a Writer, so this picks the overload above and does not call itself.
  to_json(w);
}
std::string Reply::to_json() const {
  std::string out;
  // Spares short replies repeated growth of the string; longer ones still grow as needed.
  out.reserve(128);
  to_json(out);
  return out;
}

// Works in three steps: split the text into the kind and the remaining fields, build that kind
// from the fields, then check what follows the object. The first failure is returned, so a bad
// field is reported ahead of trailing text.
json::JsonResult<Reply> Reply::from_json(std::string_view text) {
  auto split = json::parse_tagged(text, TAG_KEY, TAGS, TYPE_NAME);
  if (!split) return std::unexpected(std::move(split.error()));
  // Only rest is moved out of split here, so split->end is still valid for the check below.
  auto msg = detail::read_variant<Reply>(split->variant, std::move(split->rest));
  if (!msg) return msg;
  // Checked last, using the position where the object ended: a valid reply followed by a stray "x"
  // gets through the first two steps and is refused here.
  if (auto t = json::check_trailing(text, split->end); !t) return std::unexpected(std::move(t.error()));
  return msg;
}

// For callers that hold a parsed value. There is no text left at this point, so the trailing check
// of from_json does not apply. The value is consumed.
json::JsonResult<Reply> Reply::from_value(json::Value v) { return detail::read_tagged<Reply>(std::move(v)); }

// Uses the same descriptions as the JSON form, so a field added there needs no change here.
void Reply::debug(std::string& out) const { detail::debug_tagged(out, *this); }
std::string Reply::debug() const {
  std::string out;
  debug(out);
  return out;
}

}  // namespace zarv_proto

namespace zarv_proto {

void Reply::to_json_pretty(std::string& out) const {
  // The true flag asks for indented output and is the only difference from the compact version.
  json::Writer w(out, true);
  to_json(w);
}
std::string Reply::to_json_pretty() const {
  std::string out;
  out.reserve(128);
  // Passing the string selects the overload above, which creates the indenting Writer.
  to_json_pretty(out);
  return out;
}

}  // namespace zarv_proto
