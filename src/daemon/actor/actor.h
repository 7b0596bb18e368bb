#pragma once
// The port actor: one task per port that alone owns the port's open device, its recording,
// console context, transaction queue, floor, loans and USB recovery. Everything else acts on
// the port only by sending an ActorMsg into the actor's mailbox and learns about it from the
// Status watch, the notices the actor hands to the daemon's event sink, and the port's files.
//
//   auto port = zarv_daemon::actor::spawn(name, std::move(log), std::move(settings), label, deps);
//   port.tx.send(ActorMsg::Device{...});                 // from the rescan
//   co_await port.status.changed();                     // the published Status
//   auto [ack, acked] = zarv_rt::Oneshot<std::monostate>::make();
//   port.tx.send(ActorMsg::Stop{std::move(ack)});       // always acknowledged
//
// All use is on the one io thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/actor/deps.h"
#include "daemon/actor/messages.h"
#include "config/port_settings.h"
#include "proto/port.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "store/live_tail.h"
#include "store/port_log.h"

namespace zarv_daemon::actor {

// The published snapshot of a port.
struct Status {
  zarv_proto::PortState state = zarv_proto::PortState::Absent{};
  std::string label;                  // "{device label} · {identity label}", or the port's match label
  std::optional<std::string> device;  // callout path of the bound node
  Mode mode = Mode::Shared{};
  uint64_t head = 0;  // log head cursor
  uint64_t generation = 0;
  uint32_t baud = 0;
  bool frozen = false;
  bool lent = false;
  bool typing = false;  // a person has typed part of a line
  Context context = Context::Unknown;
  // Why output has not been recorded since a write to the recording failed (a full disk);
  // unset while recording works.
  std::optional<std::string> recording_stopped;
  bool operator==(const Status&) const = default;
};

using StatusWatch = zarv_rt::Watch<Status>;

// The pieces of a running actor that the daemon keeps in the port's handle.
struct Spawned {
  Mailbox::Sender tx;
  StatusWatch::Receiver status;
  zarv_rt::TaskHandle task;  // ends after a Stop; dropping it aborts the actor (use Stop)
  std::shared_ptr<const zarv_store::LiveTail> tail;  // the newest recorded bytes, for readers
};

// Builds the actor (reading the port's journal for the recovery budget and the starting
// mode; nothing is opened) and starts its task on `deps.io`. The device arrives later in a
// Device message.
Spawned spawn(std::string name, zarv_store::PortLog log, config::PortSettings settings, std::string label,
              Deps deps);

// Sends Stop and waits at most `limit` on `clock` for the acknowledgement: true when acknowledged.
boost::asio::awaitable<bool> stop(Mailbox::Sender tx, Clock& clock, std::chrono::milliseconds limit);

}  // namespace zarv_daemon::actor
