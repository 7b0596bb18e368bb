// The owner of a loopback connection's client socket, asked of the kernel for real
// connections: this process's own, another user's (where the test may switch users), over
// IPv4, IPv6 and IPv4-mapped addresses, and a client that has closed.
#include "daemon/core/peer_owner.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using zarv_daemon::daemon::connection_owner;

struct Case {
  const char* what;
  const char* listen_at;
  const char* connect_to;
  std::optional<tcp> client_family;  // none: the family of `connect_to`
};

TEST(PeerOwner, FindsTheClientSocketOfAnAcceptedConnection) {
  const Case cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1", std::nullopt},
      {"another loopback address", "127.0.0.2", "127.0.0.2", std::nullopt},
      {"IPv6", "::1", "::1", std::nullopt},
      {"an IPv4 client of an IPv4-mapped listener", "::ffff:127.0.0.1", "127.0.0.1", std::nullopt},
      {"an IPv6 client of an IPv4-mapped listener", "::ffff:127.0.0.1", "::ffff:127.0.0.1", tcp::v6()},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    tcp::endpoint at(make_address(c.listen_at), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (ec && at.address().is_v6()) {
      std::cerr << c.what << ": skipped, no IPv6 here (" << ec.message() << ")\n";
      continue;
    }
    ASSERT_FALSE(ec) << c.what << ": " << ec.message();
    acceptor.listen();
    tcp::socket client(io);
    tcp::endpoint to(make_address(c.connect_to), acceptor.local_endpoint().port());
    client.open(c.client_family.value_or(to.protocol()));
    client.connect(to);
    tcp::socket ours = acceptor.accept();
    auto owner = connection_owner(ours.remote_endpoint(), ours.local_endpoint());
    ASSERT_TRUE(owner) << c.what << ": " << owner.error().display();
    EXPECT_EQ(*owner, ::geteuid()) << c.what;

    // Once the client has closed, no process owns its end: what lingers (TIME_WAIT) has uid 0,
    // which must not pass for root.
    client.close();
    auto gone = connection_owner(ours.remote_endpoint(), ours.local_endpoint());
    ASSERT_FALSE(gone) << c.what << ": uid " << *gone;
    EXPECT_EQ(gone.error().kind(), zarv_base::ErrorKind::NotFound) << c.what;
  }
}

TEST(PeerOwner, TellsAnotherUsersClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  constexpr uid_t NOBODY = 65534;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(make_address("127.0.0.1"), 0));
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const uint16_t port = acceptor.local_endpoint().port();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user's client that stays connected until the test closes the pipe.
    ::close(hold[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
      ::_exit(2);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    char b;
    while (::read(hold[0], &b, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  tcp::socket ours = acceptor.accept();
  auto owner = connection_owner(ours.remote_endpoint(), ours.local_endpoint());
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(owner) << owner.error().display();
  EXPECT_EQ(*owner, NOBODY);
}

}  // namespace
