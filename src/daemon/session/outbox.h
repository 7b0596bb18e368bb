#pragma once
// The session's two ends, free of any transport: the frames a client sends come in through a
// bounded queue fed by the transport's one reader; everything the session says goes out
// through an Outbox, in order. The Unix socket is one transport; a WebSocket relay or an
// in-process caller plugs in by providing the same two ends.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "daemon/session/role.h"
#include "proto/frame.h"
#include "proto/reply.h"
#include "rt/bounded.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace zarv_daemon::session {

// At most this many frames wait for the session.
inline constexpr size_t FRAME_QUEUE = 8;

// One data frame of a batch: port output at a recording position.
struct DataPiece {
  uint64_t position = 0;
  std::string_view bytes;
};

class Outbox {
 public:
  virtual ~Outbox() = default;
  // A reply or an event, as one JSON frame.
  virtual boost::asio::awaitable<zarv_base::Status> reply(const zarv_proto::Reply& reply) = 0;
  // Port output at a recording position, as one data frame.
  virtual boost::asio::awaitable<zarv_base::Status> data(uint64_t position, std::string_view bytes) = 0;
  // Several data frames in order; a transport that can send them in one write does.
  virtual boost::asio::awaitable<zarv_base::Status> data(std::span<const DataPiece> pieces) {
    for (const DataPiece& p : pieces) {
      auto st = co_await data(p.position, p.bytes);
      if (!st) co_return st;
    }
    co_return zarv_base::Status{};
  }
};

// Hands one frame from the transport's reader to the session. A person's client waits while
// the queue is full; an agent that overfills it is cut off. False: stop reading.
boost::asio::awaitable<bool> deliver(zarv_rt::Bounded<zarv_proto::Frame>::Sender& frames, zarv_proto::Frame frame,
                                     Role role);

// What a transport hands a session.
struct Link {
  std::unique_ptr<Outbox> outbox;
  zarv_rt::TaskHandle reader;                        // the transport's reader; aborted with the session
  zarv_rt::Bounded<zarv_proto::Frame>::Receiver frames;
  zarv_rt::Watch<bool>::Receiver gone;               // raised when the client is gone
  std::optional<int> pid;                            // the peer's process id, when known
  // The ports the transport confines this client to (its sign-in's or its grant's); nothing
  // means every port. Every view of the session that is limited by port reads them.
  std::optional<std::vector<std::string>> ports;
};

}  // namespace zarv_daemon::session
