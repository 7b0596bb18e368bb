/*
 * Ties the members of the configuration, device, policy and journal records to their JSON keys,
 * then generates the functions the header declares for them. The tables come first, in the detail
 * namespace, because the macro lines at the end look up a record's table by its type. Entry order
 * matters as well as the names: it gives an element's place in the list form and the number that
 * match_key returns. Moving an entry therefore changes the list form even though the object form
 * keeps the same keys. The two members stored under "default" have other names in C++, where
 * default is a reserved word.
 */
#include "proto/setup.h"

#include "proto/fields.h"

namespace zarv_proto::detail {
using namespace zarv_proto::setup;

// PortFields' description may be missing from the end of the list form (so [] fails at
// position 1); every other optional element must be there.
ZARV_DESC(PortFields, "PortFields", "struct PortFields",  //
          def("description", &PortFields::description), opt("baud", &PortFields::baud),
          req("autostart", &PortFields::autostart), opt("eol", &PortFields::eol), opt("prompt", &PortFields::prompt),
          opt("pacing", &PortFields::pacing), opt("reset", &PortFields::reset),
          opt("bootloader", &PortFields::bootloader), req("redact", &PortFields::redact))

ZARV_DESC(PortEntry, "PortEntry", "struct PortEntry",  //
          req("name", &PortEntry::name), req("binding", &PortEntry::binding), req("bound_by", &PortEntry::bound_by),
          req("fields", &PortEntry::fields), req("has_policy", &PortEntry::has_policy))

ZARV_DESC(DeviceInfo, "DeviceInfo", "struct DeviceInfo",  //
          req("node", &DeviceInfo::node), req("name", &DeviceInfo::name), req("label", &DeviceInfo::label),
          req("identity", &DeviceInfo::identity), opt("product", &DeviceInfo::product),
          opt("manufacturer", &DeviceInfo::manufacturer), opt("vid", &DeviceInfo::vid), opt("pid", &DeviceInfo::pid),
          opt("serial", &DeviceInfo::serial), opt("location", &DeviceInfo::location),
          opt("driver", &DeviceInfo::driver), opt("port", &DeviceInfo::port), req("system", &DeviceInfo::system),
          def("holders", &DeviceInfo::holders))

ZARV_DESC(RuleFields, "RuleFields", "struct RuleFields",  //
          def("principal", &RuleFields::principal).omit_none(), def("kind", &RuleFields::kind).omit_none(),
          def("context", &RuleFields::context).omit_none(), def("payload", &RuleFields::payload).omit_none(),
          def("unless", &RuleFields::unless).omit_none())

ZARV_DESC(RateFields, "RateFields", "struct RateFields",  //
          req("txn_per_min", &RateFields::txn_per_min), req("bytes_per_min", &RateFields::bytes_per_min))

ZARV_DESC(PolicyFields, "PolicyFields", "struct PolicyFields",  //
          def("default", &PolicyFields::default_action), def("packs", &PolicyFields::packs),
          def("allow", &PolicyFields::allow), def("ask", &PolicyFields::ask), def("deny", &PolicyFields::deny),
          def("lines", &PolicyFields::lines), def("unattended", &PolicyFields::unattended),
          def("mode", &PolicyFields::mode), def("rate", &PolicyFields::rate))

ZARV_DESC(PackInfo, "PackInfo", "struct PackInfo",  //
          req("name", &PackInfo::name), req("action", &PackInfo::action), req("title", &PackInfo::title),
          req("summary", &PackInfo::summary), req("default", &PackInfo::is_default), req("rules", &PackInfo::rules))

ZARV_DESC(AgentTrust, "AgentTrust", "struct AgentTrust",  //
          req("name", &AgentTrust::name), req("trust", &AgentTrust::trust), def("ports", &AgentTrust::ports))

ZARV_DESC(JournalEntry, "JournalEntry", "struct JournalEntry",  //
          req("time_ms", &JournalEntry::time_ms), req("port", &JournalEntry::port), req("kind", &JournalEntry::kind),
          req("text", &JournalEntry::text), opt("principal", &JournalEntry::principal),
          opt("action", &JournalEntry::action), opt("payload", &JournalEntry::payload),
          opt("outcome", &JournalEntry::outcome), opt("decision", &JournalEntry::decision))

}  // namespace zarv_proto::detail

namespace zarv_proto::setup {

// Defines the out-of-line functions of one record, with match_key forwarding to the template that
// searches the record's table. For PortFields, "description" is entry 0 and "redact" is entry 8,
// so an unknown key gives 9. The macro must be used inside zarv_proto::setup, since R is written
// unqualified and a member can only be defined in a namespace that encloses its class.
#define SETUP_RECORD(R) \
  ZARV_RECORD_IMPL(R)   \
  size_t R::match_key(std::string_view key) { return detail::match_key<R>(key); }

// Each record needs exactly one line here. Without it the functions declared in the header have no
// definition and the first use fails to link; a second line for the same record is a redefinition.
// A new record also needs its own table above.
SETUP_RECORD(PortFields)
SETUP_RECORD(PortEntry)
SETUP_RECORD(DeviceInfo)
SETUP_RECORD(RuleFields)
SETUP_RECORD(RateFields)
SETUP_RECORD(PolicyFields)
SETUP_RECORD(PackInfo)
SETUP_RECORD(AgentTrust)
SETUP_RECORD(JournalEntry)

}  // namespace zarv_proto::setup
