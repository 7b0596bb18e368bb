#pragma once
// The daemon's side of the port actor: spawning one, and the messages the daemon and its
// sessions send. A message to an actor whose channel has closed is dropped silently; an
// acknowledgement that can no longer come completes as failed at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/port_settings.h"
#include "daemon/actor/actor.h"
#include "proto/reply.h"
#include "rt/broadcast.h"
#include "rt/mailbox.h"
#include "rt/oneshot.h"
#include "rt/watch.h"
#include "serial/device_source.h"
#include "store/port_log.h"

namespace zarv_daemon::daemon::link {

using Tx = zarv_rt::Mailbox<actor::ActorMsg>::Sender;
using StatusRx = zarv_rt::Watch<actor::Status>::Receiver;
using Ack = zarv_rt::Oneshot<std::monostate>::Receiver;

struct Spawned {
  Tx tx;
  StatusRx status;
  std::shared_ptr<const zarv_store::LiveTail> tail;
};
// Builds the actor and spawns its run task (its handle is not kept: the actor ends on Stop).
// The actor's notices go to `events` as floor and agent-activity replies, and a change of who
// may write to `rights_changed` (may be empty).
using RightsSink = std::function<void(const actor::RightsChanged&)>;
Spawned spawn(boost::asio::any_io_executor ex, boost::asio::thread_pool& pool, std::string name,
              zarv_store::PortLog log, config::PortSettings settings, std::string label,
              zarv_rt::Broadcast<zarv_proto::Reply>::Sender events, std::shared_ptr<source::DeviceSource> source,
              RightsSink rights_changed = {});

Ack stop(Tx& tx);
void device(Tx& tx, std::optional<zarv_serial::discovery::SerialNode> node, std::optional<std::string> problem);
void settings(Tx& tx, config::PortSettings settings);
void freeze(Tx& tx, bool frozen);
void start(Tx& tx);
void brk(Tx& tx);
// The acknowledgement comes once the actor has taken the bytes (it waits for room for them);
// `refused`, when given, then holds what the person is told of bytes that were not sent.
Ack human_input(Tx& tx, std::string bytes, std::shared_ptr<std::string> refused = nullptr);

// The status fields a PortInfo copies.
zarv_proto::PortInfo port_info(const std::string& name, bool configured, uint32_t clients, const actor::Status& s);

}  // namespace zarv_daemon::daemon::link
