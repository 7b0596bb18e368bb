#include "daemon/core/listeners.h"

#include <arpa/inet.h>

#include <cstring>

namespace zarv_daemon::daemon {

ListenerPlan plan_listeners(const config::RemoteConfig& remote) {
  ListenerPlan p;
  p.http = remote.http_port;
  p.bind = remote.rfc2217_bind_address();
  for (const auto& [name, port] : remote.rfc2217) p.rfc2217.emplace_back(name, port);
  return p;
}

bool is_loopback(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // ::ffff:127.x.y.z is an IPv4 loopback address written as IPv6: its clients are local too.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

std::string socket_address(std::string_view address, uint16_t port) {
  std::string host(address);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace zarv_daemon::daemon
