#pragma once
// What the daemon does with each kind of request, keyed by its type: who handles it, who may
// send it, whether remote principals are refused it, and how a connection confined to some
// ports sees it. Every rule that classifies requests (the session's refusals, the agent
// socket's whitelist, port scoping) reads this one table; adding a kind adds one row.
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
// behind the "@zarv:" prefix, or bare), a list of ports, or refused (daemon-wide).
enum class Scope { None, Port, BarePort, PortList, Refused };

struct RequestTraits {
  Handler handler = Handler::Dispatcher;
  Callers callers = Callers::Humans;
  bool local_only = false;  // refused to remote principals (remote-access administration)
  Scope scope = Scope::Refused;

  constexpr bool agents_may() const { return callers != Callers::Humans; }
  constexpr bool humans_may() const { return callers != Callers::Agents; }
};

namespace request_traits_detail {

template <class T>
struct Row {
  using Kind = T;
  RequestTraits traits;
};

template <class T>
constexpr Row<T> row(Handler h, Callers c, Scope s, bool local_only = false) {
  return Row<T>{RequestTraits{h, c, local_only, s}};
}

using R = Request;
using enum Handler;
using enum Callers;
using enum Scope;
inline constexpr bool LOCAL = true;

// The table, in the variant's order (which the static_assert below does not require).
inline constexpr std::tuple TABLE{
    row<R::Hello>(Handshake, Humans, None),
    row<R::Ports>(Dispatcher, Both, None),
    row<R::Attach>(Session, Humans, Port),
    row<R::Detach>(Session, Humans, None),
    row<R::Break>(Session, Humans, Refused),
    row<R::Reload>(Dispatcher, Humans, Refused),
    row<R::Status>(Dispatcher, Both, Refused),
    row<R::Tail>(Dispatcher, Both, Port),
    row<R::Read>(Dispatcher, Both, Port),
    row<R::Search>(Dispatcher, Both, Port),
    row<R::Wait>(Dispatcher, Both, Port),
    row<R::Timeline>(Dispatcher, Both, PortList),
    row<R::Exec>(Dispatcher, Both, Port),
    row<R::Send>(Dispatcher, Both, Port),
    row<R::Reset>(Dispatcher, Both, Port),
    row<R::RequestFloor>(Dispatcher, Agents, Port),
    row<R::ReleaseFloor>(Dispatcher, Agents, Port),
    row<R::RequestSecret>(Dispatcher, Agents, Port),
    row<R::TxnStatus>(Dispatcher, Agents, Refused),
    row<R::ReadSkill>(Dispatcher, Both, BarePort),
    row<R::ProposeSkill>(Dispatcher, Both, BarePort),
    row<R::Approvals>(Dispatcher, Humans, None),
    row<R::Decide>(Dispatcher, Humans, Refused),
    row<R::SecretInput>(Dispatcher, Humans, Refused),
    row<R::Delegate>(Dispatcher, Humans, Port),
    row<R::TakeBack>(Dispatcher, Humans, Port),
    row<R::Observe>(Dispatcher, Humans, Port),
    row<R::Share>(Dispatcher, Humans, Port),
    row<R::Freeze>(Dispatcher, Humans, Refused),
    row<R::Thaw>(Dispatcher, Humans, Refused),
    row<R::LetGo>(Dispatcher, Humans, Port),
    row<R::Yield>(Session, Humans, Port),
    row<R::Who>(Dispatcher, Both, Port),
    row<R::Devices>(Dispatcher, Humans, Refused),
    row<R::GetConfig>(Dispatcher, Humans, Refused),
    row<R::SetPort>(Dispatcher, Humans, Refused),
    row<R::RemovePort>(Dispatcher, Humans, Refused),
    row<R::Recent>(Dispatcher, Humans, Refused),
    row<R::GetPolicy>(Dispatcher, Humans, Refused),
    row<R::SetPolicy>(Dispatcher, Humans, Refused),
    row<R::SetAgent>(Dispatcher, Humans, Refused),
    row<R::TestPolicy>(Dispatcher, Humans, Refused),
    row<R::Skills>(Dispatcher, Humans, Refused),
    row<R::GetSkill>(Dispatcher, Humans, Refused),
    row<R::SaveSkill>(Dispatcher, Humans, Refused),
    row<R::DropProposal>(Dispatcher, Humans, Refused),
    row<R::GetRemote>(Dispatcher, Humans, Refused, LOCAL),
    row<R::SetRemote>(Dispatcher, Humans, Refused, LOCAL),
    row<R::SwitchRemote>(Dispatcher, Humans, Refused, LOCAL),
    row<R::CreateToken>(Dispatcher, Humans, Refused, LOCAL),
    row<R::GrantKey>(Dispatcher, Humans, Refused, LOCAL),
    row<R::RevokeAccess>(Dispatcher, Humans, Refused, LOCAL),
    row<R::AddBenchMac>(Dispatcher, Humans, Refused, LOCAL),
    row<R::RemoveBenchMac>(Dispatcher, Humans, Refused, LOCAL),
    row<R::Watch>(Session, Humans, Refused),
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

// The wire tag of a kind ("hello", "attach", ...).
template <class T>
constexpr std::string_view tag_of() {
  return []<size_t... I>(std::index_sequence<I...>) {
    size_t at = 0;
    ((std::is_same_v<std::variant_alternative_t<I, Request::Variant>, T> ? (at = I, true) : false) || ...);
    return Request::TAGS[at];
  }(std::make_index_sequence<std::variant_size_v<Request::Variant>>{});
}

}  // namespace zarv_proto
