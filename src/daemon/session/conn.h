#pragma once
// The state of one session (internal to the session folder).
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "daemon/core/daemon.h"
#include "daemon/session/caller.h"
#include "daemon/session/feed.h"
#include "daemon/session/lent.h"
#include "daemon/session/outbox.h"
#include "daemon/session/overview.h"
#include "daemon/session/revoke.h"
#include "daemon/session/role.h"
#include "daemon/session/session.h"
#include "proto/frame.h"
#include "proto/reply.h"
#include "proto/request.h"
#include "rt/bounded.h"
#include "rt/broadcast.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "store/backlog_reader.h"
#include "store/log_reader.h"

namespace zarv_daemon::session {

namespace asio = boost::asio;

inline constexpr size_t MAX_INPUT_FRAME = 65536;

// The port a console watches; holds one count in the port's attached-sessions counter.
struct Attachment {
  zarv_proto::PortState last_state = zarv_proto::PortState::Opening{};
  // Why the port's output is not recorded, as last told to this console.
  std::optional<std::string> last_recording_stopped;
  daemon::PortHandle port;
  // The backlog is read through a reader that keeps its segment open; the rest comes from the
  // port's live tail.
  std::shared_ptr<zarv_store::BacklogReader> reader;
  Feeder feeder;
  bool read_only = false;
  // The frames of the write being gathered (kept to reuse their room).
  std::vector<DataPiece> batch;
  std::vector<std::shared_ptr<const void>> batch_owners;

  Attachment(daemon::PortHandle p, uint64_t from, bool ro, FanOut fan_out);
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment();
};

// One share in the daemon's count of consoles that show approval notices.
struct NoticeClaim {
  std::atomic<uint64_t>* count;
  explicit NoticeClaim(std::atomic<uint64_t>& c) : count(&c) { ++*count; }
  NoticeClaim(const NoticeClaim&) = delete;
  NoticeClaim& operator=(const NoticeClaim&) = delete;
  ~NoticeClaim() { --*count; }
};

class Conn {
 public:
  Conn(Link link, daemon::Daemon::Shared daemon, Role role, SessionDeps deps);

  asio::awaitable<zarv_base::Status> run();

 private:
  // One thing the session waits for: whether it has something now, how to be woken when it
  // may, and what the session does with it. Each kind is one class (session.cpp) and is
  // listed once, in run(). A session waits on all of its sources through one Select, so a
  // wake costs no coroutine per source.
  class Source {
   public:
    virtual ~Source() = default;
    // Whether take() has something to act on now.
    virtual bool ready() = 0;
    // Arms the source's slot on what may make it ready (nothing when only time can).
    virtual void arm() = 0;
    // When time alone makes the source ready; nothing: only a wake can.
    virtual std::optional<std::chrono::steady_clock::time_point> deadline() { return std::nullopt; }
    // Takes what is ready and acts on it; sets `end` when the session is over.
    virtual asio::awaitable<zarv_base::Status> take(bool& end) = 0;
  };
  class FrameSource;
  class StatusSource;
  class TickSource;
  class EventSource;
  class InputSource;
  // The next source with something ready, waiting until one has; sources ready at the same
  // time are taken in a rotating order from `start`, so that none starves.
  template <size_t N>
  asio::awaitable<Source*> next(const std::array<Source*, N>& sources, uint32_t start);
  // When the attached console may be fed again (see feed_gap); nothing: at once.
  std::optional<std::chrono::steady_clock::time_point> next_feed_due() const;

  asio::awaitable<zarv_base::Status> write(const zarv_proto::Reply& reply) { return outbox_->reply(reply); }
  asio::awaitable<zarv_base::Status> write_data(uint64_t position, std::string_view bytes) {
    return outbox_->data(position, bytes);
  }
  asio::awaitable<zarv_base::Status> handle_frame(zarv_proto::Frame frame, bool& end);
  asio::awaitable<zarv_base::Status> handle_request(zarv_proto::Request req, bool& end);

  // Attachment and streaming.
  asio::awaitable<zarv_base::Status> attach(zarv_proto::Request::Attach req);
  asio::awaitable<zarv_base::Status> human_input(std::string bytes);
  // The port took (or refused) the person's last input: their next frames are read again.
  asio::awaitable<zarv_base::Status> input_taken(std::optional<std::string> told);
  asio::awaitable<zarv_base::Status> status_changed();
  asio::awaitable<zarv_base::Status> feed();
  asio::awaitable<zarv_base::Status> watch(bool notifications);
  asio::awaitable<zarv_base::Status> tick();
  asio::awaitable<zarv_base::Status> subscribe();
  asio::awaitable<zarv_base::Status> event(zarv_rt::Broadcast<zarv_proto::Reply>::Item item);

  // The session's own kinds.
  asio::awaitable<zarv_base::Status> detach();
  asio::awaitable<zarv_base::Status> brk();
  asio::awaitable<zarv_base::Status> yield_port(zarv_proto::Request::Yield req);
  // Every other kind goes to the dispatcher, racing the client's departure.
  asio::awaitable<zarv_base::Status> dispatch(zarv_proto::Request req, bool& end);

  // Released in reverse order of declaration as the session ends: the overview, the notice
  // claim, the tick, the lent ports (handed back), the event subscription, the status, the
  // attachment (its count goes back), a remote agent's watcher and then its guard (which
  // revokes the agent), then the transport's reader, the queues, and last the outbox (which
  // closes the transport).
  daemon::Daemon::Shared daemon_;
  Role role_;
  // What the session's sources arm; outlives the channels they arm it on.
  zarv_rt::Select select_;
  // The person typed since this console was last sent output: it is woken before the port's
  // other consoles, so their echo reaches them first.
  bool typed_ = false;
  std::shared_ptr<actor::Clock> clock_;
  SessionLimits limits_;
  Caller caller_;
  std::unique_ptr<Outbox> outbox_;
  zarv_rt::Bounded<zarv_proto::Frame>::Receiver frames_;
  // The person's input the port has not taken yet: the client's next frames wait meanwhile
  // (back-pressure reaches the person's terminal), while output and events go on. What the
  // person must be told of it (bytes not sent) comes with the port's answer.
  bool input_waiting_ = false;
  std::pair<zarv_rt::Bounded<std::optional<std::string>>::Sender, zarv_rt::Bounded<std::optional<std::string>>::Receiver>
      input_taken_ = zarv_rt::Bounded<std::optional<std::string>>::make(1);
  zarv_rt::Watch<bool>::Receiver client_gone_;
  std::optional<int> pid_;
  std::optional<std::vector<std::string>> ports_;
  zarv_rt::TaskHandle reader_;
  std::unique_ptr<RemoteAgentSession> remote_guard_;
  zarv_rt::TaskHandle remote_watch_;
  std::unique_ptr<Attachment> attachment_;
  std::optional<zarv_rt::Watch<actor::Status>::Receiver> status_;
  std::optional<zarv_rt::Broadcast<zarv_proto::Reply>::Receiver> events_;
  Lent lent_;
  std::optional<std::chrono::steady_clock::time_point> next_tick_;
  std::unique_ptr<NoticeClaim> notice_;
  OverviewFilter overview_;
};

}  // namespace zarv_daemon::session
