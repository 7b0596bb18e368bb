#pragma once
// The state of one session (internal to the session folder).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "daemon/daemon/daemon.h"
#include "daemon/session/role.h"
#include "proto/frame.h"
#include "proto/reply.h"
#include "proto/request.h"
#include "rt/bounded.h"
#include "rt/broadcast.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "store/log_reader.h"

namespace zarv_daemon::session {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

inline constexpr uint64_t MAX_CHUNK = 65536;
inline constexpr uint64_t MAX_BEHIND = 8ull << 20;
inline constexpr size_t MAX_INPUT_FRAME = 65536;
inline constexpr size_t FRAME_QUEUE = 8;

// The port a console watches; holds one count in the port's attached-sessions counter.
struct Attachment {
  zarv_proto::PortState last_state = zarv_proto::PortState::Opening{};
  daemon::PortHandle port;
  zarv_store::LogReader reader;
  uint64_t cursor = 0;
  bool read_only = false;

  Attachment(daemon::PortHandle p, uint64_t from, bool ro);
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
  Conn(std::shared_ptr<Socket> socket, daemon::Daemon::Shared daemon, Role role);
  ~Conn();

  asio::awaitable<zarv_base::Status> run();

 private:
  asio::awaitable<zarv_base::Status> write(const zarv_proto::Reply& reply);
  asio::awaitable<zarv_base::Status> write_data(uint64_t position, std::string_view bytes);
  asio::awaitable<zarv_base::Status> handle_frame(zarv_proto::Frame frame, bool& end);
  asio::awaitable<zarv_base::Status> handle_request(zarv_proto::Request req, bool& end);

  // Attachment and streaming.
  asio::awaitable<zarv_base::Status> attach(zarv_proto::Request::Attach req);
  asio::awaitable<zarv_base::Status> human_input(std::string bytes);
  asio::awaitable<zarv_base::Status> status_changed();
  asio::awaitable<zarv_base::Status> feed();
  asio::awaitable<zarv_base::Status> watch(bool notifications);
  asio::awaitable<zarv_base::Status> tick();
  asio::awaitable<zarv_base::Status> subscribe();
  asio::awaitable<zarv_base::Status> event(zarv_rt::Broadcast<zarv_proto::Reply>::Item item);

  std::shared_ptr<Socket> socket_;
  daemon::Daemon::Shared daemon_;
  Role role_;
  std::string principal_;
  bool remote_ = false;
  std::string version_;

 public:
  // Items released in reverse order of declaration at the end, as the session ends.
  std::optional<zarv_rt::TaskHandle> reader_;
  std::optional<zarv_rt::Bounded<zarv_proto::Frame>::Receiver> frames_;
  std::optional<zarv_rt::Watch<bool>::Receiver> client_gone_;
  std::unique_ptr<Attachment> attachment_;
  std::optional<zarv_rt::Watch<actor::Status>::Receiver> status_;
  std::optional<zarv_rt::Broadcast<zarv_proto::Reply>::Receiver> events_;
  std::optional<std::chrono::steady_clock::time_point> next_tick_;
  std::unique_ptr<NoticeClaim> notice_;
  std::optional<zarv_proto::Reply> last_overview_;
};

}  // namespace zarv_daemon::session
