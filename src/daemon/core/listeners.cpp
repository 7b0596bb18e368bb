/*
 * Turns the remote configuration into a list of bindings, then compares that list with what is
 * running to decide what must stop and what must start. The data goes from plan_listeners through
 * listener_bindings to plan_restart, and the ListenerChanges methods sort the result for
 * reporting. Everything is computed from the arguments: no socket is opened here and no daemon
 * state is touched.
 */
#include "daemon/core/listeners.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace zarv_daemon::daemon {

ListenerPlan plan_listeners(const config::RemoteConfig& remote) {
  ListenerPlan p;
  p.http = remote.http_port;
  p.bind = remote.rfc2217_bind_address();
  for (const auto& [name, port] : remote.rfc2217) p.rfc2217.emplace_back(name, port);
  return p;
}

std::vector<ListenerBinding> listener_bindings(const ListenerPlan& plan) {
  std::vector<ListenerBinding> out;
  // The key prefix below keeps a serial port that is itself named "http" apart from the web
  // console's key.
  if (plan.http) out.push_back({"http", "", "127.0.0.1", *plan.http});
  for (const auto& [name, port] : plan.rfc2217) out.push_back({"rfc2217:" + name, name, plan.bind, port});
  return out;
}

ListenerChanges plan_restart(const std::map<std::string, ListenerBinding>& running,
                             const std::vector<ListenerBinding>& wanted) {
  ListenerChanges c;
  std::map<std::string, const ListenerBinding*> by_key;
  for (const auto& w : wanted) by_key.emplace(w.key, &w);
  for (const auto& [key, binding] : running) {
    auto it = by_key.find(key);
    // A changed binding lands in both lists under one key: http moving from 8080 to 8081 gives
    // stop "http" here and start "http" with 8081 below. An equal binding lands in neither.
    if (it == by_key.end() || !(*it->second == binding)) c.stop.push_back(key);
  }
  for (const auto& w : wanted) {
    auto it = running.find(w.key);
    bool stays = it != running.end() && it->second == w;
    if (!stays) c.start.push_back(w);
  }
  return c;
}

std::vector<std::string> ListenerChanges::restarted() const {
  std::vector<std::string> out;
  for (const auto& s : start)
    if (std::find(stop.begin(), stop.end(), s.key) != stop.end()) out.push_back(s.key);
  return out;
}

std::vector<std::string> ListenerChanges::stopped() const {
  std::vector<std::string> out;
  for (const auto& key : stop)
    if (std::none_of(start.begin(), start.end(), [&](const ListenerBinding& s) { return s.key == key; }))
      out.push_back(key);
  return out;
}

std::vector<std::string> ListenerChanges::started() const {
  std::vector<std::string> out;
  for (const auto& s : start)
    if (std::find(stop.begin(), stop.end(), s.key) == stop.end()) out.push_back(s.key);
  return out;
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
  // Text that is not a numeric address, such as "localhost" or an empty string, counts as not
  // loopback; no name is looked up.
  return false;
}

std::string socket_address(std::string_view address, uint16_t port) {
  std::string host(address);
  // A colon marks an IPv6 host, so "::1" with 8080 gives "[::1]:8080". The address must come
  // without brackets, or it would get a second pair.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace zarv_daemon::daemon
