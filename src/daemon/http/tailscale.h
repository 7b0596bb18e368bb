#pragma once
// What Tailscale says about the HTTP service, kept beside it: what it vouches for (the sites of
// Tailscale's web server that proxy to the service's port, and the node's own addresses)
// while Tailscale runs and no raw forward leads to the port, nothing otherwise.
// Identification reads it on every request without running anything; a task of the service
// asks Tailscale again when the service starts and every few seconds after.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/http/identify.h"
#include "daemon/remote_access/overview.h"

namespace zarv_daemon::http {

inline constexpr std::chrono::seconds TAILSCALE_EVERY{5};

class TailscaleView {
 public:
  Vouching get() const;
  void set(Vouching vouching);

 private:
  mutable std::mutex mutex_;
  Vouching vouching_;
};

// What vouches for Tailscale logins, from one probe's answer (none: not installed). Nothing
// while a raw TCP forward may lead to the port (it passes whatever headers a tailnet peer
// writes) or while the node's own addresses are unknown (a request from this machine itself
// could not be told).
Vouching vouching(const std::optional<remote::TailscaleServe>& answer);

// Asks `probe` about `port` at once and then every `every`, until cancelled.
using TailscaleProbe = std::function<boost::asio::awaitable<std::optional<remote::TailscaleServe>>(uint16_t port)>;
boost::asio::awaitable<void> watch_tailscale(std::shared_ptr<TailscaleView> view, uint16_t port, TailscaleProbe probe,
                                             std::chrono::milliseconds every);

}  // namespace zarv_daemon::http
