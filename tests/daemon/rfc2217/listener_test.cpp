/*
 * Checks the listener with real loopback sockets: how many clients it serves at once, what happens
 * to one too many, and which keep-alive settings an accepted socket gets. In the first test the
 * accept loop, its sessions, the client readers and the test body all run on one io_context in one
 * thread, so they share plain fields without locks. The second test uses blocking calls and needs
 * no event loop.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "daemon/rfc2217/listener.h"
#include "rig.h"

namespace rfc2217_session_test {
namespace {

// A client of the listener under test: connects and records what it reads until the end.
struct Client {
  tcp::socket socket;
  std::string received{};
  bool closed = false;
  zarv_rt::TaskHandle reader{};
};

// The shared pointer is held by value so that the client outlives its pending read.
asio::awaitable<void> read_all(std::shared_ptr<Client> c) {
  for (;;) {
    char buf[256];
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      c->closed = true;
      co_return;
    }
    c->received.append(buf, n);
  }
}

// Each session says "+" and lasts until its client closes.
asio::awaitable<zarv_base::Status> hold(tcp::socket s, tcp::endpoint) {
  co_await asio::async_write(s, asio::buffer("+", 1), asio::use_awaitable);
  char buf[16];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return zarv_base::Status{};
  }
}

TEST(Rfc2217Listener, ServesAtMost32ClientsAtATime) {
  asio::io_context io;
  bool finished = false;
  // Kept as a named local because the coroutine reaches its captures through the lambda, which
  // must live until io.run_for returns.
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read before the acceptor is moved into the loop, as the system chose the port.
    auto at = acceptor.local_endpoint();
    zarv_rt::TaskHandle loop = zarv_rt::spawn(ex, rs::accept_loop(std::move(acceptor), "board", hold), "accept");
    std::vector<std::shared_ptr<Client>> clients;
    auto connect = [&]() -> asio::awaitable<std::shared_ptr<Client>> {
      auto c = std::make_shared<Client>(Client{tcp::socket(io)});
      co_await c->socket.async_connect(at, asio::use_awaitable);
      c->reader = zarv_rt::spawn(ex, read_all(c), "client");
      clients.push_back(c);
      co_return c;
    };
    // Waiting for each "+" makes sure the session is running before the next client connects, so
    // all places are taken when the extra one arrives.
    for (size_t i = 0; i < rs::MAX_SESSIONS; ++i) {
      auto c = co_await connect();
      auto served = [&] { return c->received == "+"; };
      EXPECT_TRUE(co_await until(served)) << i;
    }
    // The connect itself succeeds; the refusal shows as a close with no "+" before it.
    auto extra = co_await connect();
    auto gone = [&] { return extra->closed; };
    EXPECT_TRUE(co_await until(gone));
    EXPECT_EQ(extra->received, "");
    // Once a session has ended, the next client is served.
    clients[0]->socket.close();
    // Gives the listener time to notice the ended session; a client arriving sooner could still
    // find all places taken.
    co_await pause(50ms);
    auto next = co_await connect();
    auto served = [&] { return next->received == "+"; };
    EXPECT_TRUE(co_await until(served));
    // Stopping the listener ends its sessions.
    loop.abort();
    co_await loop.join();
    auto all_closed = [&] {
      // Starts at 1 because the test closed client 0 itself.
      for (size_t i = 1; i < clients.size(); ++i)
        if (!clients[i]->closed) return false;
      return true;
    };
    EXPECT_TRUE(co_await until(all_closed));
    for (auto& c : clients) {
      c->reader.abort();
      co_await c->reader.join();
    }
    finished = true;
  };
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(60s);
  // run_for also returns when its 60 s are up, so the flag tells a finished body from a stuck one.
  EXPECT_TRUE(finished);
}

TEST(Rfc2217Listener, AcceptedConnectionsProbeAQuietClient) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  ASSERT_TRUE(rs::keep_alive(server));
  int fd = server.native_handle();
  auto get = [fd](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  // A silent peer is first probed after 30 s, then every 10 s, and given up after 3 unanswered
  // probes: about 30 + 3 * 10 = 60 s.
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

}  // namespace
}  // namespace rfc2217_session_test
