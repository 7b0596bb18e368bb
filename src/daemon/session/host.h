#pragma once
// The daemon object as the configuration-editing requests see it: copies of its state, its
// edit lock, its reload and the holder scan.
#include "daemon/core/daemon.h"
#include "daemon/edit/host.h"

namespace zarv_daemon::session {

class DaemonHost final : public setup::Host {
 public:
  explicit DaemonHost(daemon::Daemon::Shared daemon) : d_(std::move(daemon)) {}

  config::Config config() const override { return d_->config(); }
  std::vector<zarv_serial::discovery::SerialNode> nodes() const override { return d_->nodes(); }
  std::expected<setup::PortLook, std::string> existing(std::string_view name) const override;
  std::optional<config::PortSettings> settings(std::string_view name) const override { return d_->settings(name); }
  bool frozen() const override { return d_->frozen(); }
  const zarv_proto::Paths& paths() const override { return d_->paths(); }
  zarv_rt::AsyncMutex& edit_lock() override { return d_->edit_lock(); }
  boost::asio::awaitable<std::expected<void, std::string>> reload() override { return d_->reload(); }
  boost::asio::awaitable<std::vector<zarv_serial::holders::Holder>> holders(std::vector<std::string> paths) override;

 private:
  daemon::Daemon::Shared d_;
};

}  // namespace zarv_daemon::session
