#include "daemon/http/tailscale.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarv_daemon::http {

namespace asio = boost::asio;

std::optional<std::string> TailscaleView::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void TailscaleView::set(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

std::optional<std::string> vouching_name(const std::optional<zarv_proto::remote::TailscaleInfo>& info) {
  if (!info || !info->running || !info->serving || !info->name || info->name->empty()) return std::nullopt;
  return info->name;
}

asio::awaitable<void> watch_tailscale(std::shared_ptr<TailscaleView> view, uint16_t port, TailscaleProbe probe,
                                      std::chrono::milliseconds every) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    auto info = co_await probe(port);
    view->set(vouching_name(info));
    tick.expires_after(every);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace zarv_daemon::http
