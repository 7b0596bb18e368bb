#pragma once
// Remote-access records: the daemon's overview of remote access (RemoteState), the [remote]
// settings (RemoteFields) and the records inside them. Token secrets never appear here.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/record.h"

namespace zarv_proto::remote {

// The state of one network listener.
struct Listener {
  bool up = false;
  std::optional<std::string> error;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(Listener)
};

struct TailscaleInfo {
  bool running = false;
  std::optional<std::string> name;  // this machine's DNS name in the tailnet
  bool serving = false;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(TailscaleInfo)
};

// The [remote] settings of the configuration.
struct RemoteFields {
  std::optional<uint16_t> http_port;
  std::vector<std::string> owners;
  std::vector<std::string> viewers;
  std::map<std::string, uint16_t> rfc2217;  // port name -> TCP port
  std::optional<std::string> rfc2217_bind;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(RemoteFields)
};

// One HTTP access token as listed (never its secret).
struct TokenInfo {
  std::string name;
  std::string role;
  std::optional<std::vector<std::string>> ports;  // none: all ports
  std::optional<uint64_t> expires;                // seconds since the UNIX epoch
  uint64_t created = 0;
  bool expired = false;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(TokenInfo)
};

// One ssh key granted access.
struct GrantInfo {
  std::string name;
  std::string role;
  std::optional<std::vector<std::string>> ports;
  std::string key;
  std::string comment;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(GrantInfo)
};

// Another machine reached over ssh.
struct BenchMac {
  std::string name;
  std::string ssh;
  std::optional<std::string> zarv;  // path of the program there; none: found by its name

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(BenchMac)
};

// The daemon's overview of remote access.
struct RemoteState {
  bool enabled = false;
  RemoteFields fields;
  std::optional<Listener> http;
  std::map<std::string, Listener> rfc2217;
  std::vector<TokenInfo> tokens;
  std::vector<GrantInfo> grants;
  bool remote_login = false;
  std::optional<TailscaleInfo> tailscale;
  std::vector<BenchMac> macs;
  std::string command;
  // Added later: whether Tailscale logins count now, and when they do not, why and what to do.
  bool tailscale_logins = false;
  std::optional<std::string> tailscale_logins_off;

  static size_t match_key(std::string_view key);
  ZARV_RECORD_MEMBERS(RemoteState)
};

}  // namespace zarv_proto::remote
