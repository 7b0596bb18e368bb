#pragma once
// What any task holds to reach one port: the actor's mailbox and status, the recording's
// directory and newest bytes, and the count of consoles attached.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/actor/actor.h"
#include "proto/port.h"
#include "rt/mailbox.h"
#include "rt/watch.h"
#include "store/live_tail.h"

namespace zarv_daemon::daemon {

// Where the waits of one port find their group (the reads make it at the first wait and own
// its type): one per port of one daemon, shared by every copy of its handle, so that a wait
// never joins a group of another daemon's port, with that daemon's clock and spacing.
struct WaitSlot {
  std::weak_ptr<void> group;
};

struct PortHandle {
  std::string name;
  zarv_rt::Mailbox<actor::ActorMsg>::Sender tx;
  zarv_rt::Watch<actor::Status>::Receiver status;
  std::filesystem::path dir;  // the port's recording
  std::shared_ptr<std::atomic<uint32_t>> attach_count;
  bool configured = true;
  std::shared_ptr<const zarv_store::LiveTail> tail;  // the recording's newest bytes; may be empty
  std::shared_ptr<WaitSlot> waits = std::make_shared<WaitSlot>();

  // The public snapshot: the actor's current status plus the attached-session count.
  zarv_proto::PortInfo info() const;
  PortHandle clone() const { return *this; }
};

}  // namespace zarv_daemon::daemon
