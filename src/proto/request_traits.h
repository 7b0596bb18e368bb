#pragma once
// What the daemon does with each kind of request, keyed by its type: who handles it, who may
// send it, whether remote principals are refused it, which read-only callers of each front end
// may still send it, and how a connection confined to some ports sees it. Every rule that
// classifies requests (the session's refusals, the agent socket's whitelist, the front ends'
// confinement) reads this one table; adding a kind adds one row, and a row must say all of it.
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "proto/request.h"

namespace zarv_proto {

// Where a request is answered: the handshake (hello only), the session itself (attachment,
// streaming, watching), or the dispatcher (one request, one reply).
enum class Handler { Handshake, Session, Dispatcher };
// Which socket's callers may send it.
enum class Callers { Humans, Agents, Both };
// How a connection confined to a list of ports sees it: no port involved, one port (named
// behind the "@zarv:" prefix, or bare), a list of ports, the port the connection is attached to
// (its attach was confined already), an approval ticket (only one shown to the connection), the
// caller's own transaction (the daemon keeps it to its principal), or refused (daemon-wide).
enum class Scope { None, Port, BarePort, PortList, Attached, Ticket, OwnTxn, Refused };

// Which read-only callers may still send it: a viewer of the web console, a viewer's ssh key
// (the bridge), an MCP server started read-only. A bit set; NOT_READ_ONLY when none may.
enum class ReadOnly : unsigned { NOT_READ_ONLY = 0, WEB = 1, KEY = 2, MCP = 4 };
constexpr ReadOnly operator|(ReadOnly a, ReadOnly b) { return ReadOnly(unsigned(a) | unsigned(b)); }
constexpr bool allows(ReadOnly set, ReadOnly one) { return (unsigned(set) & unsigned(one)) != 0; }

struct RequestTraits {
  Handler handler = Handler::Dispatcher;
  Callers callers = Callers::Humans;
  bool local_only = false;  // refused to remote principals (remote-access administration)
  Scope scope = Scope::Refused;
  ReadOnly read_only = ReadOnly::NOT_READ_ONLY;

  constexpr bool agents_may() const { return callers != Callers::Humans; }
  constexpr bool humans_may() const { return callers != Callers::Agents; }
};

namespace request_traits_detail {

template <class T>
struct Row {
  using Kind = T;
  RequestTraits traits;
};

// Every column but the last is required: a row that leaves one out does not compile.
template <class T>
constexpr Row<T> row(Handler h, Callers c, Scope s, ReadOnly read_only, bool local_only = false) {
  return Row<T>{RequestTraits{h, c, local_only, s, read_only}};
}

using R = Request;
using enum Handler;
using enum Callers;
using enum Scope;
using enum ReadOnly;
inline constexpr bool LOCAL = true;

// The table, in the variant's order (which the static_assert below does not require).
inline constexpr std::tuple TABLE{
    row<R::Hello>(Handshake, Humans, None, KEY),
    row<R::Ports>(Dispatcher, Both, None, WEB | KEY | MCP),
    row<R::Attach>(Session, Humans, Port, WEB | KEY),
    row<R::Detach>(Session, Humans, None, WEB | KEY),
    row<R::Break>(Session, Humans, Attached, NOT_READ_ONLY),
    row<R::Reload>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::Status>(Dispatcher, Both, Refused, WEB | KEY | MCP),
    row<R::Tail>(Dispatcher, Both, Port, WEB | KEY | MCP),
    row<R::Read>(Dispatcher, Both, Port, WEB | KEY | MCP),
    row<R::Search>(Dispatcher, Both, Port, KEY | MCP),
    row<R::Wait>(Dispatcher, Both, Port, KEY | MCP),
    row<R::Timeline>(Dispatcher, Both, PortList, KEY | MCP),
    row<R::Exec>(Dispatcher, Both, Port, NOT_READ_ONLY),
    row<R::Send>(Dispatcher, Both, Port, NOT_READ_ONLY),
    row<R::Reset>(Dispatcher, Both, Port, NOT_READ_ONLY),
    row<R::RequestFloor>(Dispatcher, Agents, Port, NOT_READ_ONLY),
    row<R::ReleaseFloor>(Dispatcher, Agents, Port, NOT_READ_ONLY),
    row<R::RequestSecret>(Dispatcher, Agents, Port, NOT_READ_ONLY),
    row<R::TxnStatus>(Dispatcher, Agents, OwnTxn, MCP),
    row<R::ReadSkill>(Dispatcher, Both, BarePort, KEY | MCP),
    row<R::ProposeSkill>(Dispatcher, Both, BarePort, NOT_READ_ONLY),
    row<R::Approvals>(Dispatcher, Humans, None, WEB | KEY),
    row<R::Decide>(Dispatcher, Humans, Ticket, NOT_READ_ONLY),
    row<R::SecretInput>(Dispatcher, Humans, Ticket, NOT_READ_ONLY),
    row<R::Delegate>(Dispatcher, Humans, Port, NOT_READ_ONLY),
    row<R::TakeBack>(Dispatcher, Humans, Port, NOT_READ_ONLY),
    row<R::Observe>(Dispatcher, Humans, Port, NOT_READ_ONLY),
    row<R::Share>(Dispatcher, Humans, Port, NOT_READ_ONLY),
    row<R::Freeze>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::Thaw>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::LetGo>(Dispatcher, Humans, Port, NOT_READ_ONLY),
    row<R::Yield>(Session, Humans, Port, NOT_READ_ONLY),
    row<R::Who>(Dispatcher, Both, Port, WEB | KEY | MCP),
    row<R::Devices>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::GetConfig>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::SetPort>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::RemovePort>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::Recent>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::GetPolicy>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::SetPolicy>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::SetAgent>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::TestPolicy>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::Skills>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::GetSkill>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::SaveSkill>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::DropProposal>(Dispatcher, Humans, Refused, NOT_READ_ONLY),
    row<R::GetRemote>(Dispatcher, Humans, Refused, NOT_READ_ONLY, LOCAL),
    row<R::SetRemote>(Dispatcher, Humans, Refused, NOT_READ_ONLY, LOCAL),
    row<R::SwitchRemote>(Dispatcher, Humans, Refused, NOT_READ_ONLY, LOCAL),
    row<R::CreateToken>(Dispatcher, Humans, Refused, NOT_READ_ONLY, LOCAL),
    row<R::GrantKey>(Dispatcher, Humans, Refused, NOT_READ_ONLY, LOCAL),
    row<R::RevokeAccess>(Dispatcher, Humans, Refused, NOT_READ_ONLY, LOCAL),
    row<R::AddBenchMac>(Dispatcher, Humans, Refused, NOT_READ_ONLY, LOCAL),
    row<R::RemoveBenchMac>(Dispatcher, Humans, Refused, NOT_READ_ONLY, LOCAL),
    row<R::Watch>(Session, Humans, Refused, NOT_READ_ONLY),
};

template <class T, size_t... I>
constexpr size_t rows_of(std::index_sequence<I...>) {
  return (size_t{0} + ... + size_t{std::is_same_v<typename std::tuple_element_t<I, decltype(TABLE)>::Kind, T>});
}
template <class T>
inline constexpr size_t ROWS_OF = rows_of<T>(std::make_index_sequence<std::tuple_size_v<decltype(TABLE)>>{});

template <class T, size_t I = 0>
constexpr RequestTraits find() {
  if constexpr (std::is_same_v<typename std::tuple_element_t<I, decltype(TABLE)>::Kind, T>)
    return std::get<I>(TABLE).traits;
  else
    return find<T, I + 1>();
}

template <size_t... I>
constexpr bool every_kind_listed_once(std::index_sequence<I...>) {
  return ((ROWS_OF<std::variant_alternative_t<I, Request::Variant>> == 1) && ...) &&
         std::tuple_size_v<decltype(TABLE)> == sizeof...(I);
}
static_assert(every_kind_listed_once(std::make_index_sequence<std::variant_size_v<Request::Variant>>{}),
              "every kind of Request has exactly one row in the trait table");

}  // namespace request_traits_detail

// The traits of one kind, at compile time.
template <class T>
inline constexpr RequestTraits request_traits = request_traits_detail::find<T>();

// The traits of a request's kind.
constexpr RequestTraits traits_of(const Request& r) {
  return std::visit([](const auto& v) { return request_traits<std::decay_t<decltype(v)>>; }, r.value);
}

}  // namespace zarv_proto
