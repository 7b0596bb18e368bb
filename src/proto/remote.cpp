/*
 * Describes the remote-access records for JSON and then defines their member functions. The
 * descriptions come first, in the detail namespace, and one macro applied to each record turns
 * them into the members declared in the header. RemoteState holds the other records as fields, so
 * a change to one of their descriptions also changes the overview sent for the daemon.
 */
#include "proto/remote.h"

#include "proto/fields.h"

namespace zarv_proto::detail {
using namespace zarv_proto::remote;

// Each entry ties a JSON key to a struct member. The compiler checks the member but not the key
// text, so a mistyped key still builds and changes the format. Here std::optional members use opt,
// while def covers members that have a plain default, such as an empty owners list.
ZARV_DESC(Listener, "Listener", "struct Listener", req("up", &Listener::up), opt("error", &Listener::error))
ZARV_DESC(TailscaleInfo, "TailscaleInfo", "struct TailscaleInfo",  //
          req("running", &TailscaleInfo::running), opt("name", &TailscaleInfo::name),
          req("serving", &TailscaleInfo::serving))
ZARV_DESC(RemoteFields, "RemoteFields", "struct RemoteFields",  //
          opt("http_port", &RemoteFields::http_port), def("owners", &RemoteFields::owners),
          def("viewers", &RemoteFields::viewers), def("rfc2217", &RemoteFields::rfc2217),
          opt("rfc2217_bind", &RemoteFields::rfc2217_bind))
ZARV_DESC(TokenInfo, "TokenInfo", "struct TokenInfo",  //
          req("name", &TokenInfo::name), req("role", &TokenInfo::role), opt("ports", &TokenInfo::ports),
          opt("expires", &TokenInfo::expires), req("created", &TokenInfo::created), req("expired", &TokenInfo::expired))
ZARV_DESC(GrantInfo, "GrantInfo", "struct GrantInfo",  //
          req("name", &GrantInfo::name), req("role", &GrantInfo::role), opt("ports", &GrantInfo::ports),
          req("key", &GrantInfo::key), req("comment", &GrantInfo::comment))
ZARV_DESC(BenchMac, "BenchMac", "struct BenchMac",  //
          req("name", &BenchMac::name), req("ssh", &BenchMac::ssh), opt("zarv", &BenchMac::zarv))
ZARV_DESC(RemoteState, "RemoteState", "struct RemoteState",  //
          req("enabled", &RemoteState::enabled), req("fields", &RemoteState::fields), opt("http", &RemoteState::http),
          req("rfc2217", &RemoteState::rfc2217), req("tokens", &RemoteState::tokens),
          req("grants", &RemoteState::grants), req("remote_login", &RemoteState::remote_login),
          opt("tailscale", &RemoteState::tailscale), req("macs", &RemoteState::macs),
          req("command", &RemoteState::command),
          def("tailscale_logins", &RemoteState::tailscale_logins).added_later(),
          opt("tailscale_logins_off", &RemoteState::tailscale_logins_off).added_later())

}  // namespace zarv_proto::detail

namespace zarv_proto::remote {

// Adds match_key to the usual record members. The detail:: prefix matters: inside R::match_key the
// bare name would find the member itself instead of the template.
#define REMOTE_RECORD(R) \
  ZARV_RECORD_IMPL(R)    \
  size_t R::match_key(std::string_view key) { return detail::match_key<R>(key); }

// A new record needs a description above, a line here and both declarations in its struct; without
// the declared match_key this expansion does not compile.
REMOTE_RECORD(Listener)
REMOTE_RECORD(TailscaleInfo)
REMOTE_RECORD(RemoteFields)
REMOTE_RECORD(TokenInfo)
REMOTE_RECORD(GrantInfo)
REMOTE_RECORD(BenchMac)
REMOTE_RECORD(RemoteState)

}  // namespace zarv_proto::remote
