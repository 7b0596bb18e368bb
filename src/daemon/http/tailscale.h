#pragma once
// What Tailscale says about the HTTP service, kept beside it: this machine's Tailscale name
// while Tailscale runs and serves the service's port, nothing otherwise. Identification reads
// it on every request without running anything; a task of the service asks Tailscale again
// when the service starts and every few seconds after.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/remote.h"

namespace zarv_daemon::http {

inline constexpr std::chrono::seconds TAILSCALE_EVERY{5};

class TailscaleView {
 public:
  std::optional<std::string> name() const;
  void set(std::optional<std::string> name);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
};

// The name that vouches for Tailscale logins, from one probe's answer (none: not installed).
std::optional<std::string> vouching_name(const std::optional<zarv_proto::remote::TailscaleInfo>& info);

// Asks `probe` about `port` at once and then every `every`, until cancelled.
using TailscaleProbe =
    std::function<boost::asio::awaitable<std::optional<zarv_proto::remote::TailscaleInfo>>(uint16_t port)>;
boost::asio::awaitable<void> watch_tailscale(std::shared_ptr<TailscaleView> view, uint16_t port, TailscaleProbe probe,
                                             std::chrono::milliseconds every);

}  // namespace zarv_daemon::http
