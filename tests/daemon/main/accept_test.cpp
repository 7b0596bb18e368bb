// The daemon's socket accept loop: a cap on the sessions live at once.
#include "daemon/main/accept.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// Closed by the far side: readable, and reading finds the end.
bool closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// A session that lasts until its client hangs up.
asio::awaitable<void> until_hang_up(Socket s, int* live) {
  ++*live;
  char c;
  boost::system::error_code ec;
  while (!ec) co_await s.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
  --*live;
}

TEST(AcceptLoop, AtMostTheCapOfSessionsLiveAndAFreedPlaceIsTakenAgain) {
  zarv_test::TempDir dir("zarv-accept");
  auto path = dir.path() / "s.sock";
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path.string()));
  int live = 0;
  zarv_daemon::Serve serve = [&live](Socket s) { return until_hang_up(std::move(s), &live); };
  asio::co_spawn(io, zarv_daemon::accept_loop(std::move(acceptor), serve, 3), asio::detached);

  // Runs the io thread until `pred` holds (20 s at most: a safety net for a loaded machine).
  auto run_until = [&](auto pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
    return pred();
  };
  // One connection at a time, each taken before the next, so that the accept order is the
  // connection order.
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(connect_to(path));
    ASSERT_TRUE(run_until([&] { return live == i + 1; })) << i;
    EXPECT_FALSE(closed(fds.back())) << i;
  }
  int refused = connect_to(path);
  EXPECT_TRUE(run_until([&] { return closed(refused); })) << "one over the cap is closed unserved";
  EXPECT_EQ(live, 3);

  ::close(fds.front());
  fds.erase(fds.begin());
  EXPECT_TRUE(run_until([&] { return live == 2; }));
  fds.push_back(connect_to(path));
  EXPECT_TRUE(run_until([&] { return live == 3; })) << "the place a session left is free again";
  EXPECT_FALSE(closed(fds.back()));
  ::close(refused);
  for (int fd : fds) ::close(fd);
}

}  // namespace
