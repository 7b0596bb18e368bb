#include "daemon/rfc2217/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/boost_error.h"
#include "base/log.h"
#include "daemon/core/accept_errors.h"
#include "daemon/core/peer_owner.h"
#include "daemon/rfc2217/session.h"
#include "rt/blocking.h"

namespace zarv_daemon::rfc2217 {

namespace asio = boost::asio;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Status;

namespace {

// On a loopback listener every client is a process of this machine, so the connection's owner
// is known: only this user's own processes get the port, as on the daemon's Unix sockets.
// Another user's connection is closed as a refused loan is. Refusals of one listener are
// logged once per window, so that a client refused again and again cannot fill the log.
asio::awaitable<Status> serve_own(std::shared_ptr<daemon::Daemon> d, std::string name, tcp::socket socket,
                                  tcp::endpoint peer, std::shared_ptr<zarv_base::Repeats> refusals) {
  boost::system::error_code ec;
  tcp::endpoint ours = socket.local_endpoint(ec);
  if (ec) co_return Status{};
  auto owner =
      co_await zarv_rt::run_blocking(d->pool(), [peer, ours] { return daemon::connection_owner(peer, ours); });
  if (!owner || *owner != ::geteuid()) {
    // Whose it is could not be learned (the client left at once, the kernel would not say) is
    // not the same as another user's: the log says which.
    const std::string from = daemon::socket_address(peer.address().to_string(), peer.port());
    std::string text =
        owner ? fmt::format("rfc2217 refused a connection of another user port={} peer={} uid={}", name, from, *owner)
              : fmt::format("rfc2217 refused a connection whose owner could not be looked up port={} peer={} error={}",
                            name, from, owner.error().display());
    if (auto line = refusals->failed(zarv_base::Repeats::Clock::now(), text)) spdlog::warn("{}", *line);
    auto st = co_await write(socket, REFUSAL, Env::daemon());
    socket.close(ec);
    co_return st;
  }
  co_return co_await serve(d, name, std::move(socket), peer, Env::daemon());
}

}  // namespace

Status keep_alive(tcp::socket& socket) {
  int fd = socket.native_handle();
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return zarv_base::fail_errno(errno);
  const std::pair<int, int> tcp_opts[] = {
      {TCP_KEEPIDLE, KEEPALIVE_IDLE_S}, {TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S}, {TCP_KEEPCNT, KEEPALIVE_PROBES}};
  for (auto [name, value] : tcp_opts)
    if (::setsockopt(fd, IPPROTO_TCP, name, &value, sizeof value) != 0) return zarv_base::fail_errno(errno);
  // A console is typed at: each keystroke's echo goes out at once, not batched behind the last.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return zarv_base::fail_errno(errno);
  return {};
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::string name, ServeOne serve_one) {
  auto ex = co_await asio::this_coro::executor;
  // Finished sessions leave the set by themselves; destroying it (the loop aborted) aborts
  // the rest, and their loans go back as their guards are dropped.
  zarv_rt::TaskSet sessions(ex);
  AcceptErrors errors;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (auto line = errors.failed(AcceptErrors::Clock::now(), zarv_base::error_from(ec).display()))
        spdlog::warn("rfc2217 accept: {} port={}", *line, name);
      asio::steady_timer pause(ex, ACCEPT_PAUSE);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (sessions.size() >= MAX_SESSIONS) continue;  // closed with nothing sent
    if (auto st = keep_alive(socket); !st) spdlog::debug("rfc2217 keepalive: {} port={}", st.error().display(), name);
    boost::system::error_code peer_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // the client is gone already
    auto one = [](ServeOne serve, std::string port, tcp::socket s, tcp::endpoint peer) -> asio::awaitable<void> {
      auto st = co_await serve(std::move(s), peer);
      if (!st)
        spdlog::debug("rfc2217 session ended: {} port={} peer={}", st.error().display(), port,
                      daemon::socket_address(peer.address().to_string(), peer.port()));
    };
    sessions.spawn(one(serve_one, name, std::move(socket), peer), "rfc2217 session");
  }
}

zarv_base::Result<zarv_rt::TaskHandle> listen(std::shared_ptr<daemon::Daemon> d, std::string name,
                                              std::string address, uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return fail(ErrorKind::InvalidInput, "invalid address " + address);
  tcp::endpoint at(ip, port);
  tcp::acceptor acceptor(d->executor());
  if (acceptor.open(at.protocol(), ec); ec) return fail(zarv_base::error_from(ec));
  // A restarted listener must bind again while connections of the old one linger.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(zarv_base::error_from(ec));
  if (acceptor.bind(at, ec); ec) return fail(zarv_base::error_from(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(zarv_base::error_from(ec));
  spdlog::info("rfc2217 listening port={} addr={}", name, daemon::socket_address(address, port));
  ServeOne serve_one = [d, name](tcp::socket s, tcp::endpoint peer) {
    return serve(d, name, std::move(s), peer, Env::daemon());
  };
  if (daemon::is_loopback(address)) {
    auto refusals = std::make_shared<zarv_base::Repeats>(REFUSAL_LOG_WINDOW);
    serve_one = [d, name, refusals](tcp::socket s, tcp::endpoint peer) {
      return serve_own(d, name, std::move(s), peer, refusals);
    };
  }
  return zarv_rt::spawn(d->executor(), accept_loop(std::move(acceptor), name, std::move(serve_one)),
                        "rfc2217 " + name);
}

decltype(daemon::Listeners::rfc2217) listener() {
  return [](std::shared_ptr<daemon::Daemon> d, std::string name, std::string address, uint16_t port) {
    return listen(std::move(d), std::move(name), std::move(address), port);
  };
}

}  // namespace zarv_daemon::rfc2217
