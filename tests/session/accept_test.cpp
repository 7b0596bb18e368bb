// The daemon's socket accept loop: connections the daemon makes to itself are counted apart
// from other clients', so they can never take those clients' places.
#include "daemon/main/accept.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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

asio::awaitable<void> hold(Socket s, int* live) {
  ++*live;
  asio::steady_timer forever(s.get_executor(), std::chrono::hours(1));
  co_await forever.async_wait(asio::use_awaitable);
}

TEST(AcceptLoop, OwnConnectionsHaveABudgetOfTheirOwn) {
  zarv_test::TempDir dir("zarv-accept");
  auto path = dir.path() / "s.sock";
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path.string()));
  int live = 0;
  std::deque<bool> own_next;  // how each next connection is classified, in accept order
  zarv_daemon::Serve serve = [&live](Socket s) { return hold(std::move(s), &live); };
  auto own = [&own_next](const Socket&) {
    bool mine = own_next.front();
    own_next.pop_front();
    return mine;
  };
  asio::co_spawn(io, zarv_daemon::accept_loop(std::move(acceptor), serve, {.others = 2, .own = 3}, own),
                 asio::detached);

  std::vector<int> fds;
  // One connection at a time, so that the accept order is the connection order.
  auto connect = [&](bool mine) {
    own_next.push_back(mine);
    fds.push_back(connect_to(path));
    io.run_for(std::chrono::milliseconds(20));
    return fds.back();
  };
  // The daemon's own connections fill their budget; one more is closed.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(closed(connect(true))) << i;
  EXPECT_TRUE(closed(connect(true)));
  // Other clients still have all their places.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(closed(connect(false))) << i;
  EXPECT_TRUE(closed(connect(false)));
  EXPECT_EQ(live, 5);
  EXPECT_TRUE(own_next.empty());
  for (int fd : fds) ::close(fd);
}

TEST(AcceptLoop, TellsThisProcessFromOthers) {
  zarv_test::TempDir dir("zarv-accept");
  auto path = dir.path() / "s.sock";
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path.string()));

  int mine = connect_to(path);
  Socket a = acceptor.accept();
  EXPECT_TRUE(zarv_daemon::from_this_process(a));

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    int fd = connect_to(path);
    char c;
    (void)::read(go[0], &c, 1);  // held open until the parent has looked
    ::close(fd);
    ::_exit(0);
  }
  Socket b = acceptor.accept();
  EXPECT_FALSE(zarv_daemon::from_this_process(b));
  ::close(go[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  ::close(go[0]);
  ::close(mine);
}

}  // namespace
