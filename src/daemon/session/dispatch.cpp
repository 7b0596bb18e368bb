#include "daemon/session/dispatch.h"

#include <unistd.h>

#include "daemon/daemon/host.h"
#include "daemon/edit/devices.h"
#include "daemon/edit/ports.h"
#include "daemon/edit/recent.h"
#include "daemon/edit/rules.h"

namespace zarv_daemon::session {

namespace asio = boost::asio;
using zarv_proto::Reply;
using zarv_proto::Request;

namespace {

Reply error(std::string text) { return Reply::Error{std::move(text)}; }

constexpr size_t index_of_hello = 0, index_of_yield = 31, index_of_watch = 54;

bool session_kind(size_t i) { return (i >= 2 && i <= 4) || i == index_of_yield || i == index_of_watch; }
bool agents_only(size_t i) { return i >= 15 && i <= 18; }
bool remote_access(size_t i) { return i >= 46 && i <= 53; }

}  // namespace

std::optional<std::string> dispatch_refusal(size_t i, std::string_view principal, bool agent) {
  if (remote_access(i) && principal.find('@') != std::string_view::npos)
    return std::string("remote access is managed at the Mac itself");
  if (i == index_of_hello) return std::string("already said hello");
  if (session_kind(i)) return std::string("handled by the session");
  if (agents_only(i) && !agent) return std::string("that's for agents; humans have the keyboard");
  return std::nullopt;
}

asio::awaitable<Reply> request(Request req, daemon::Daemon::Shared daemon, std::string principal,
                               std::string version, bool agent) {
  size_t i = req.value.index();
  if (auto refusal = dispatch_refusal(i, principal, agent)) co_return error(std::move(*refusal));

  if (std::holds_alternative<Request::Ports>(req.value)) co_return Reply::Ports{daemon->ports()};
  if (std::holds_alternative<Request::Status>(req.value)) {
    Reply::Status s;
    s.version = std::move(version);
    s.pid = static_cast<uint32_t>(::getpid());
    s.started = daemon->started();
    s.ports = daemon->inner().ports.size();
    co_return s;
  }
  if (std::holds_alternative<Request::Reload>(req.value)) {
    auto r = co_await daemon->reload();
    if (!r) co_return error(std::move(r.error()));
    co_return Reply::Ok{};
  }
  // Configuration, policy, journal and device requests.
  daemon::DaemonHost host(daemon);
  if (auto* r = std::get_if<Request::Devices>(&req.value)) {
    auto call = setup::devices(host, r->holders);
    co_return co_await std::move(call);
  }
  if (std::holds_alternative<Request::GetConfig>(req.value)) co_return setup::get_config(host);
  if (auto* r = std::get_if<Request::SetPort>(&req.value)) {
    auto call = setup::set_port(host, std::move(r->name), std::move(r->previous), std::move(r->bind),
                                std::move(r->fields));
    co_return co_await std::move(call);
  }
  if (auto* r = std::get_if<Request::RemovePort>(&req.value)) {
    auto call = setup::remove_port(host, std::move(r->name));
    co_return co_await std::move(call);
  }
  if (auto* r = std::get_if<Request::Recent>(&req.value)) co_return setup::recent(host, r->limit, r->agents_only);
  if (std::holds_alternative<Request::GetPolicy>(req.value)) co_return rules::get_policy(host);
  if (auto* r = std::get_if<Request::SetPolicy>(&req.value)) {
    auto call = rules::set_policy(host, std::move(r->port), std::move(r->policy));
    co_return co_await std::move(call);
  }
  if (auto* r = std::get_if<Request::SetAgent>(&req.value)) {
    auto call = rules::set_agent(host, std::move(r->name), std::move(r->trust), std::move(r->ports));
    co_return co_await std::move(call);
  }
  if (auto* r = std::get_if<Request::TestPolicy>(&req.value))
    co_return rules::test_policy(host, r->port, r->agent, r->kind, r->command, r->context);

  // The handlers of the remaining kinds come with their own subsystems.
  co_return error(std::string(req.tag()) + " is not available yet");
}

}  // namespace zarv_daemon::session
