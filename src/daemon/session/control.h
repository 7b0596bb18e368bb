#pragma once
// A person's control of the ports: who may write to a port (hand it to an agent for a while,
// take it back, make it read-only for agents, share it again), freezing and thawing every
// port at once, letting a waiting agent transaction start now, and who is on a port. Each
// answers at once; the effect follows in the port's actor.
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/actor/actor.h"
#include "daemon/core/agent_traffic.h"
#include "daemon/core/port_lookup.h"
#include "proto/reply.h"
#include "proto/request.h"

namespace zarv_daemon::session {

inline constexpr uint32_t MIN_DELEGATION_SECONDS = 30;
inline constexpr uint32_t MAX_DELEGATION_SECONDS = 3600;

// The end of a delegation asked for `seconds` at wall-clock second `now` (since the UNIX
// epoch): `now` plus `seconds` clamped to 30…3600.
uint64_t delegation_until(uint64_t now, uint32_t seconds);

// Posts `msg` to the port's actor: `ok` when the port exists, also when its actor has ended
// (the message is then lost); otherwise nothing is sent and the lookup's text is the error.
zarv_proto::Reply send_to_port(daemon::PortLookup& ports, std::string_view port, actor::ActorMsg msg);

// The port's canonical name, its attached consoles, the agents seen lately (daemon-wide) and
// its mode and frozen flag from one status copy.
zarv_proto::Reply who(daemon::PortLookup& ports, daemon::AgentTraffic& agents, std::string_view port);

// The handlers, one per kind, for the dispatcher's sets.
struct PortControl {
  daemon::PortLookup& ports;
  daemon::AgentTraffic& agents;
  std::function<void(bool on)> set_frozen;  // freezes or thaws every port

  boost::asio::awaitable<zarv_proto::Reply> operator()(zarv_proto::Request::Delegate& r) const;
  boost::asio::awaitable<zarv_proto::Reply> operator()(zarv_proto::Request::TakeBack& r) const;
  boost::asio::awaitable<zarv_proto::Reply> operator()(zarv_proto::Request::Observe& r) const;
  boost::asio::awaitable<zarv_proto::Reply> operator()(zarv_proto::Request::Share& r) const;
  boost::asio::awaitable<zarv_proto::Reply> operator()(zarv_proto::Request::Freeze& r) const;
  boost::asio::awaitable<zarv_proto::Reply> operator()(zarv_proto::Request::Thaw& r) const;
  boost::asio::awaitable<zarv_proto::Reply> operator()(zarv_proto::Request::LetGo& r) const;
  boost::asio::awaitable<zarv_proto::Reply> operator()(zarv_proto::Request::Who& r) const;
};

}  // namespace zarv_daemon::session
