#pragma once
// What Tailscale says about the web console, kept beside the HTTP service: what it vouches for
// (the sites of Tailscale's web server that proxy to the console's socket, and the node's own
// addresses) while Tailscale runs and no raw forward leads to the socket, nothing otherwise,
// and why not. Identification reads it on every request without running anything; a task of
// the service asks Tailscale again on the daemon's clock: its serve configuration every
// second (a raw forward that appears ends Tailscale sessions about a second later), its status
// every few seconds (it lists every peer of the tailnet, which can be megabytes).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/http/identify.h"
#include "daemon/remote_access/overview.h"
#include "rt/clock.h"
#include "rt/watch.h"

namespace zarv_daemon::http {

inline constexpr std::chrono::seconds TAILSCALE_SERVE_EVERY{1};
inline constexpr std::chrono::seconds TAILSCALE_STATUS_EVERY{5};

class TailscaleView {
 public:
  TailscaleView();
  Vouching get() const;
  // Sets the vouching; every waiting receiver of `changes` wakes when it differs.
  void set(Vouching vouching);
  // Wakes at each later change (use on the io thread).
  zarv_rt::Watch<std::monostate>::Receiver changes() const;

 private:
  mutable std::mutex mutex_;
  Vouching vouching_;
  zarv_rt::Watch<std::monostate>::Sender changed_;
};

// What vouches for Tailscale logins, from one probe's answer (none: not installed) and whether
// the daemon serves its socket: nothing whenever remote::logins_off gives a reason.
Vouching vouching(const std::optional<remote::TailscaleServe>& answer, const std::filesystem::path& socket,
                  bool socket_served);

// The two questions the watch asks: Tailscale's status (none: not installed), then what its
// serve configuration does with the socket, beside that status.
struct TailscaleProbe {
  std::function<boost::asio::awaitable<std::optional<remote::TailscaleFound>>()> status;
  std::function<boost::asio::awaitable<remote::TailscaleServe>(const remote::TailscaleFound&)> serve;
};

// The probe of the real Tailscale for `socket` and the web port.
TailscaleProbe tailscale_probe(std::filesystem::path socket, uint16_t port);

// Asks `probe` at once and then on `clock`: the serve configuration every `serve_every`, the
// status every `status_every`, until cancelled. Logs one line whenever the verdict changes
// ("tailscale logins on" with the sites, or "tailscale logins off: " and why).
boost::asio::awaitable<void> watch_tailscale(std::shared_ptr<TailscaleView> view, TailscaleProbe probe,
                                             std::filesystem::path socket, bool socket_served,
                                             zarv_rt::Clock& clock,
                                             std::chrono::milliseconds serve_every = TAILSCALE_SERVE_EVERY,
                                             std::chrono::milliseconds status_every = TAILSCALE_STATUS_EVERY);

}  // namespace zarv_daemon::http
