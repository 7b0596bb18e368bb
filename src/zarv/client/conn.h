#pragma once
// One connection to a daemon: the local Unix socket or an ssh process's pipes, greeted, then
// carrying one request and its reply at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"
#include "proto/paths.h"
#include "proto/reply.h"
#include "proto/request.h"
#include "rt/process.h"
#include "zarv/client/target.h"

namespace zarv::client {

inline constexpr uint32_t PROTOCOL = 1;

// The time limits of connecting, as parameters so tests can shorten them.
struct Limits {
  // The whole local greeting (hello written, welcome read).
  std::chrono::milliseconds greeting{5000};
  // After starting a daemon: this many more attempts, this far apart.
  int start_attempts = 100;
  std::chrono::milliseconds attempt_pause{50};
  // How long a stopping daemon may keep answering.
  std::chrono::milliseconds stop_wait{5000};
};

class Conn {
 public:
  Conn(boost::asio::posix::stream_descriptor reader, boost::asio::posix::stream_descriptor writer,
       std::optional<zarv_rt::Child> child = std::nullopt);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // The ssh process of a connection over ssh; killed when the Conn is dropped.
  std::optional<zarv_rt::Child> child;
  boost::asio::posix::stream_descriptor reader;
  boost::asio::posix::stream_descriptor writer;
  // The daemon's process id from its welcome.
  uint32_t pid = 0;
  // The local socket peer's process id, when the system reports one.
  std::optional<uint32_t> peer_pid;

  // Writes one request, then returns reply().
  boost::asio::awaitable<zarv_base::Result<zarv_proto::Reply>> request(const zarv_proto::Request& req);
  // The next reply; data frames before it are skipped.
  boost::asio::awaitable<zarv_base::Result<zarv_proto::Reply>> reply();
  // hello with the label; a welcome of our protocol stores its pid.
  boost::asio::awaitable<zarv_base::Status> hello(std::string label);
};

// One attempt at a local socket: a greeted Conn, nullopt when no daemon listens (no socket
// file, or refused), or an error.
using Attempt = zarv_base::Result<std::optional<Conn>>;

boost::asio::awaitable<Attempt> try_connect_socket(std::filesystem::path socket, std::string label,
                                                   Limits limits = {});
// One attempt at the human socket; starts nothing.
boost::asio::awaitable<Attempt> try_connect(zarv_proto::Paths paths, std::string label, Limits limits = {});

// "the daemon didn't come up; see {}" with daemon.log in the logs directory.
zarv_base::Error did_not_come_up(const zarv_proto::Paths& paths);
// daemon.log in the logs directory.
std::filesystem::path daemon_log(const zarv_proto::Paths& paths);

}  // namespace zarv::client
