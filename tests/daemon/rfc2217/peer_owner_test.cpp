#include "daemon/rfc2217/peer_owner.h"

#include <bit>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using zarv_daemon::rfc2217::owner_in_table;

// Lines as the kernel writes them on a little-endian machine: 127.0.0.1 is 0100007F.
constexpr const char* TCP4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 101 1 0 100 0 0 10 0\n"
    "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 102 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 103 1 0 20 4 30 10 -1\n"
    "   3: 0200007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 104 1 0 20 4 30 10 -1\n";
constexpr const char* TCP6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:D431 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 105 1 0 20 4 30 10 -1\n";

TEST(PeerOwner, FindsTheSocketWhoseEndsAreSwapped) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "tables above are little-endian";
  const tcp::endpoint server(make_address("127.0.0.1"), 8080), client(make_address("127.0.0.1"), 54321);
  struct Case {
    const char* what;
    std::string table;
    tcp::endpoint local, remote;
    std::optional<uid_t> uid;
  } cases[] = {
      {"the client's socket", TCP4, client, server, 65534},
      {"our own accepted socket", TCP4, server, client, 0},
      {"another loopback address", TCP4, tcp::endpoint(make_address("127.0.0.2"), 54321), server, 1000},
      {"no such connection", TCP4, tcp::endpoint(make_address("127.0.0.1"), 54322), server, std::nullopt},
      {"IPv6 loopback", TCP6, tcp::endpoint(make_address("::1"), 54321), tcp::endpoint(make_address("::1"), 8080),
       1000},
      {"an IPv4 end never matches an IPv6 line", TCP6, client, server, std::nullopt},
      {"a damaged line", "0: 0100007F:D431 0100007F:1F90 01 0:0 0:0 0 x 0 1\n0: zz:D431", client, server,
       std::nullopt},
      {"empty", "", client, server, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_in_table(c.table, c.local, c.remote), c.uid) << c.what;
}

}  // namespace
