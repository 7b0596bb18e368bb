/*
 * Serves each request by passing the stored roots to the discovery, watch and recovery functions,
 * and keeps no other state between calls. Only recovery needs an adapter: recover_usb() builds a
 * platform object on its stack that takes USB snapshots from those roots and forwards hub access
 * and sleeping. Errors from opening a hub are passed on unchanged.
 */
#include "serial/device_source.h"

namespace zarv_daemon::source {

namespace discovery = zarv_serial::discovery;
namespace recovery = zarv_serial::recovery;

namespace {

// The recovery's platform, reading the source's roots rather than the environment's.
class RootedPlatform final : public recovery::Platform {
 public:
  explicit RootedPlatform(discovery::Roots roots) : roots_(std::move(roots)) {}
  zarv_base::Result<discovery::UsbSnapshot> snapshot() override { return discovery::inspect_usb(roots_); }
  zarv_base::Result<std::unique_ptr<recovery::HubPort>> open_hub(const discovery::UsbIdentity& hub,
                                                                 uint8_t port) override {
    // The hub exports keep their C signature and read the roots from the environment.
    auto h = recovery::Hub::open(hub, port);
    if (!h) return std::unexpected(h.error());
    return std::unique_ptr<recovery::HubPort>(std::move(*h));
  }
  void sleep(std::chrono::milliseconds d) override { recovery::real_sleep(d); }

 private:
  discovery::Roots roots_;
};

}  // namespace

SysfsSource::SysfsSource(discovery::Roots roots) : roots_(std::move(roots)) {}

zarv_base::Result<std::vector<discovery::SerialNode>> SysfsSource::enumerate() { return discovery::enumerate(roots_); }

zarv_base::Result<std::unique_ptr<zarv_serial::watch::Watch>> SysfsSource::watch(std::function<void()> wake) {
  return zarv_serial::watch::watch(std::move(wake), roots_);
}

zarv_base::Result<recovery::Outcome> SysfsSource::recover_usb(const recovery::UsbRecovery& rec,
                                                              std::shared_ptr<std::atomic<bool>> cancel) {
  // A null flag is replaced by one that nobody else holds, so the dereference below is valid and
  // the recovery runs without a way to cancel it.
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  RootedPlatform platform(roots_);
  return recovery::recover(rec, *cancel, platform);
}

}  // namespace zarv_daemon::source
