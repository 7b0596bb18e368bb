/*
 * Connects the daemon to a port actor through the actor's mailbox. spawn() gathers what the actor
 * needs and routes its notices back as broadcast replies or rights changes. stop() and
 * human_input() return a receiver for the acknowledgement, while the other senders only hand their
 * message over. port_info() works in the other direction and turns an actor's status into a reply
 * record.
 */
#include "daemon/core/actor_link.h"

namespace zarv_daemon::daemon::link {

using actor::ActorMsg;

Spawned spawn(boost::asio::any_io_executor ex, boost::asio::thread_pool& pool, std::string name,
              zarv_store::PortLog log, config::PortSettings settings, std::string label,
              zarv_rt::Broadcast<zarv_proto::Reply>::Sender events, std::shared_ptr<source::DeviceSource> source,
              RightsSink rights_changed) {
  actor::Deps deps;
  deps.io = ex;
  deps.blocking = &pool;
  deps.source = std::move(source);
  // The notice is taken by value so that its strings can be moved into the reply; mutable lets the
  // handler use its own captured sender as non-const.
  deps.notices = [events = std::move(events), rights_changed = std::move(rights_changed)](actor::Notice n) mutable {
    if (auto* f = std::get_if<actor::FloorNotice>(&n)) {
      zarv_proto::Reply r = zarv_proto::Reply::Floor{std::move(f->port), std::move(f->mode), f->frozen};
      events.send(std::move(r));
    } else if (auto* a = std::get_if<actor::AgentActivity>(&n)) {
      zarv_proto::Reply r = zarv_proto::Reply::AgentActivity{std::move(a->port), std::move(a->principal),
                                                              std::move(a->kind), std::move(a->payload)};
      events.send(std::move(r));
    } else if (auto* c = std::get_if<actor::RightsChanged>(&n); c && rights_changed) {
      // The test for a sink comes first because calling an empty std::function throws.
      rights_changed(*c);
    }
  };
  auto s = actor::spawn(std::move(name), std::move(log), std::move(settings), std::move(label), std::move(deps));
  // The actor runs until it is told to stop; its handle is not kept.
  s.task.detach();
  return {std::move(s.tx), std::move(s.status), std::move(s.tail)};
}

Ack stop(Tx& tx) {
  auto [ack, acked] = actor::Ack::make();
  // A closed channel drops the message and with it the sender: the receiver then completes
  // at once as failed.
  ActorMsg m = ActorMsg::Stop{std::move(ack)};
  tx.send(std::move(m));
  return std::move(acked);
}

void device(Tx& tx, std::optional<zarv_serial::discovery::SerialNode> node, std::optional<std::string> problem) {
  ActorMsg::Device d;
  // Without a node the pointer stays null, so whoever takes the message must test it before use.
  if (node) d.node = std::make_unique<zarv_serial::discovery::SerialNode>(std::move(*node));
  d.problem = std::move(problem);
  ActorMsg m = std::move(d);
  tx.send(std::move(m));
}

void settings(Tx& tx, config::PortSettings settings) {
  ActorMsg m = ActorMsg::Settings{std::make_unique<config::PortSettings>(std::move(settings))};
  tx.send(std::move(m));
}

void freeze(Tx& tx, bool frozen) {
  ActorMsg m = ActorMsg::Freeze{frozen};
  tx.send(std::move(m));
}

void start(Tx& tx) {
  ActorMsg m = ActorMsg::Start{};
  tx.send(std::move(m));
}

void brk(Tx& tx) {
  ActorMsg m = ActorMsg::Break{};
  tx.send(std::move(m));
}

// The caller and the message share `refused`, so the string lives until both have let go; it is
// meaningful only after the receiver completes.
Ack human_input(Tx& tx, std::string bytes, std::shared_ptr<std::string> refused) {
  auto [done, acked] = actor::Ack::make();
  ActorMsg m = ActorMsg::HumanInput{std::move(bytes), std::move(done), std::move(refused)};
  tx.send(std::move(m));
  return std::move(acked);
}

// The name, the configured flag and the client count come from the caller because they are kept in
// the port's handle. The description is not filled in here: Daemon::ports() adds it from the
// configuration.
zarv_proto::PortInfo port_info(const std::string& name, bool configured, uint32_t clients, const actor::Status& s) {
  zarv_proto::PortInfo p;
  p.name = name;
  p.configured = configured;
  p.state = s.state;
  p.node = s.device;
  p.identity = s.label;
  p.baud = s.baud;
  p.clients = clients;
  p.head = s.head;
  p.context = s.context;
  p.mode = s.mode;
  p.frozen = s.frozen;
  p.lent = s.lent;
  p.human_busy = s.typing;
  p.recording_stopped = s.recording_stopped;
  return p;
}

}  // namespace zarv_daemon::daemon::link
