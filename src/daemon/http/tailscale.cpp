/*
 * One loop refreshes a shared vouching, and readers copy it out under a mutex. Each pass takes the
 * last known status, asks for the serve configuration beside it and turns the answer into a
 * vouching or a reason for none. Storing wakes subscribers only on a difference, and the wake
 * carries no value, so they read it again.
 */
#include "daemon/http/tailscale.h"

#include "base/log.h"

namespace zarv_daemon::http {

namespace asio = boost::asio;

TailscaleView::TailscaleView() : changed_(zarv_rt::Watch<std::monostate>::make(std::monostate{}).first) {}

Vouching TailscaleView::get() const {
  std::lock_guard lock(mutex_);
  return vouching_;
}

void TailscaleView::set(Vouching vouching) {
  {
    std::lock_guard lock(mutex_);
    if (vouching_ == vouching) return;
    vouching_ = std::move(vouching);
  }
  // Sent after the lock is released, so a receiver that wakes and calls get() finds the mutex free
  // and the new value in place.
  changed_.send_replace(std::monostate{});
}

zarv_rt::Watch<std::monostate>::Receiver TailscaleView::changes() const { return changed_.subscribe(); }

Vouching vouching(const std::optional<remote::TailscaleServe>& answer, const std::filesystem::path& socket,
                  bool socket_served) {
  // No reason from logins_off has to mean that the answer and its addresses are both present: the
  // next line reads them without a test of its own.
  if (remote::logins_off(answer, socket, socket_served)) return {};
  return Vouching{answer->sites, *answer->addresses};
}

TailscaleProbe tailscale_probe(std::filesystem::path socket, uint16_t port) {
  return TailscaleProbe{
      [] { return remote::tailscale_status(); },
      [socket = std::move(socket), port](const remote::TailscaleFound& found) {
        return remote::tailscale_serve(found, socket, port);
      }};
}

namespace {

std::string verdict_line(const std::optional<std::string>& off, const Vouching& v) {
  if (off) return "tailscale logins off: " + *off;
  std::string sites;
  for (const auto& s : v.sites) sites += fmt::format("{}{}:{}", sites.empty() ? "" : " ", s.host, s.port);
  return "tailscale logins on (" + sites + ")";
}

}  // namespace

asio::awaitable<void> watch_tailscale(std::shared_ptr<TailscaleView> view, TailscaleProbe probe,
                                      std::filesystem::path socket, bool socket_served, zarv_rt::Clock& clock,
                                      std::chrono::milliseconds serve_every, std::chrono::milliseconds status_every) {
  std::optional<remote::TailscaleFound> found;
  std::optional<zarv_rt::Instant> status_at;
  std::optional<std::string> logged;
  for (;;) {
    const auto now = clock.now();
    if (!status_at || now - *status_at >= status_every) {
      found = co_await probe.status();
      // The pass's start, so the probe's own duration counts towards the interval; with the
      // defaults about every fifth pass asks for the status.
      status_at = now;
    }
    std::optional<remote::TailscaleServe> answer;
    if (found) answer = co_await probe.serve(*found);
    auto off = remote::logins_off(answer, socket, socket_served);
    Vouching v = off ? Vouching{} : Vouching{answer->sites, *answer->addresses};
    view->set(v);
    if (auto line = verdict_line(off, v); line != logged) {
      spdlog::info("{}", line);
      logged = std::move(line);
    }
    if (!co_await clock.wait_until(now + serve_every)) co_return;
  }
}

}  // namespace zarv_daemon::http
