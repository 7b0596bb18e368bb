#pragma once
// `zarv bridge`: the far end of an ssh link. It relays frames between its standard streams
// (the ssh channel) and the local daemon, as a gatekeeper: the caller's principal names its
// host, requests pass only as its role and ports allow, answers are trimmed to those ports,
// and the relay ends within about a second of remote access being switched off or the key's
// grant being revoked.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/env.h"
#include "base/error.h"
#include "proto/paths.h"
#include "zarv/client/start.h"

namespace zarv::bridge {

// What the bridge reads of its environment.
struct Environment {
  std::filesystem::path home = "/";       // HOME, "/" when unset, empty or relative
  std::optional<std::string> ssh_client;  // SSH_CLIENT
  bool forced_command = false;            // SSH_ORIGINAL_COMMAND is set
  bool under_ssh = false;                 // SSH_CONNECTION is set

  static Environment from(const zarv_base::EnvGetter& env);
};

struct Args {
  std::string role = "human";
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> ports;
};

struct Settings {
  int in_fd = 0;
  int out_fd = 1;
  std::chrono::milliseconds watch_period{1000};
  zarv::client::StartOptions start;
};

inline constexpr std::string_view SWITCHED_OFF =
    "remote access to this machine's zarv is switched off (`zarv remote on` there re-enables it)";
inline constexpr std::string_view GRANT_GONE = "the SSH grant is no longer available";

// The whole run: 0, 1 after the switched-off refusal, or the error that ended it.
boost::asio::awaitable<zarv_base::Result<uint8_t>> run(zarv_proto::Paths paths, Args args, Environment env,
                                                       Settings settings);

}  // namespace zarv::bridge
