#pragma once
// A state directory with tokens written straight into tokens.json, and the gate over it.
#include <filesystem>
#include <fstream>
#include <string>

#include "access/tokens.h"
#include "daemon/http/identify.h"
#include "support/temp_dir.h"

namespace zarv_test_web {

inline constexpr uint64_t NOW = 1'700'000'000;

class StateDir {
 public:
  StateDir() {
    gate.paths = zarv_proto::Paths::under(root);
    gate.tokens = std::make_shared<zarv_daemon::tokens::Cache>(gate.paths);
    gate.remote = [this] { return remote; };
    gate.tailscale = [this] { return zarv_daemon::http::Vouching{tailscale, own}; };
    gate.now = [this] { return std::optional<uint64_t>(now); };
  }

  // Stores the token `text` under `name`.
  void add(std::string text, std::string name, std::string role,
           std::optional<std::vector<std::string>> ports = std::nullopt,
           std::optional<uint64_t> expires = std::nullopt) {
    entries.push_back({name, role, zarv_daemon::tokens::hash(text), std::move(ports), expires, 1});
    write();
  }
  // Replaced by rename, as the program's own writer does.
  void write() {
    auto file = zarv_daemon::tokens::tokens_file(gate.paths);
    auto next = file.string() + ".next";
    std::ofstream(next) << zarv_daemon::tokens::serialize(entries);
    std::filesystem::rename(next, file);
  }

  zarv_test::TempDir tmp{"zarv-web"};
  std::filesystem::path root = tmp.path();
  zarv_daemon::http::Gate gate;
  zarv_daemon::config::RemoteConfig remote;
  // The sites Tailscale proxies to this service, and the node's own addresses.
  std::vector<zarv_daemon::remote::ServeSite> tailscale;
  std::vector<boost::asio::ip::address> own{boost::asio::ip::make_address("100.101.102.103"),
                                            boost::asio::ip::make_address("fd7a:115c:a1e0::6565:6667")};
  uint64_t now = NOW;
  std::vector<zarv_daemon::tokens::TokenEntry> entries;
};

}  // namespace zarv_test_web
