/*
 * Turns a person's control requests into messages for one port's actor, or into a change of the
 * daemon-wide freeze. Requests that change a port go through send_to_port, which resolves the name
 * and posts a single message, so an `ok` says the port was found, not that its actor has acted.
 * Freeze and thaw name no port and call the set_frozen callback instead. Who posts nothing: it
 * reads the port's handle and status.
 */
#include "daemon/session/control.h"

#include <algorithm>
#include <chrono>

namespace zarv_daemon::session {

namespace asio = boost::asio;
using zarv_proto::Reply;
using zarv_proto::Request;
using zarv_proto::control::Mode;
using Msg = actor::ActorMsg;

namespace {

// Wraps a finished reply for the dispatcher, which expects an awaitable. The handlers below do
// their work when called, before anything is awaited; the reply is taken by value so that it lives
// in the coroutine's frame.
asio::awaitable<Reply> control_ready(Reply r) { co_return r; }

uint64_t wall_epoch_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
  // number and push a delegation's end far into the future.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

uint64_t delegation_until(uint64_t now, uint32_t seconds) {
  // At `now` 1000, a request for 5 seconds ends at 1030, one for 600 at 1600 and one for 7200 at
  // 4600. Zero is no special case: it also gives the 30-second minimum.
  return now + std::clamp(seconds, MIN_DELEGATION_SECONDS, MAX_DELEGATION_SECONDS);
}

Reply send_to_port(daemon::PortLookup& ports, std::string_view port, Msg msg) {
  auto found = ports.resolve(port, false);
  if (!found) return Reply::Error{std::move(found.error())};
  // An actor that has ended drops it; the port still exists as far as the caller can tell.
  found->handle.tx.send(std::move(msg));
  return Reply::Ok{};
}

Reply who(daemon::PortLookup& ports, daemon::AgentTraffic& agents, std::string_view port) {
  auto found = ports.resolve(port, false);
  if (!found) return Reply::Error{std::move(found.error())};
  const daemon::PortHandle& h = found->handle;
  actor::Status status = h.status.borrow();
  Reply::Who w;
  w.port = h.name;
  // A handle without a counter is reported as having no consoles.
  w.humans = h.attach_count ? h.attach_count->load() : 0;
  w.agents = agents.recent_agents();
  w.mode = std::move(status.mode);
  w.frozen = status.frozen;
  return w;
}

asio::awaitable<Reply> PortControl::operator()(Request::Delegate& r) const {
  // The actor is given an absolute wall-clock second, not a duration, so time the message spends
  // in its queue does not lengthen the delegation.
  Mode mode = Mode::Delegated{std::move(r.agent), delegation_until(wall_epoch_seconds(), r.seconds)};
  return control_ready(send_to_port(ports, r.port, Msg::SetMode{std::move(mode)}));
}

asio::awaitable<Reply> PortControl::operator()(Request::TakeBack& r) const {
  return control_ready(send_to_port(ports, r.port, Msg::TakeBack{}));
}

asio::awaitable<Reply> PortControl::operator()(Request::Observe& r) const {
  return control_ready(send_to_port(ports, r.port, Msg::SetMode{Mode::Observe{}}));
}

asio::awaitable<Reply> PortControl::operator()(Request::Share& r) const {
  return control_ready(send_to_port(ports, r.port, Msg::SetMode{Mode::Shared{}}));
}

asio::awaitable<Reply> PortControl::operator()(Request::Freeze&) const {
  set_frozen(true);
  return control_ready(Reply::Ok{});
}

asio::awaitable<Reply> PortControl::operator()(Request::Thaw&) const {
  set_frozen(false);
  return control_ready(Reply::Ok{});
}

asio::awaitable<Reply> PortControl::operator()(Request::LetGo& r) const {
  return control_ready(send_to_port(ports, r.port, Msg::StartNow{}));
}

asio::awaitable<Reply> PortControl::operator()(Request::Who& r) const { return control_ready(who(ports, agents, r.port)); }

}  // namespace zarv_daemon::session
