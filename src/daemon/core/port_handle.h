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

struct PortHandle {
  std::string name;
  zarv_rt::Mailbox<actor::ActorMsg>::Sender tx;
  zarv_rt::Watch<actor::Status>::Receiver status;
  std::filesystem::path dir;  // the port's recording
  std::shared_ptr<std::atomic<uint32_t>> attach_count;
  bool configured = true;
  std::shared_ptr<const zarv_store::LiveTail> tail;  // the recording's newest bytes; may be empty

  // The public snapshot: the actor's current status plus the attached-session count.
  zarv_proto::PortInfo info() const;
  PortHandle clone() const { return *this; }
};

}  // namespace zarv_daemon::daemon
