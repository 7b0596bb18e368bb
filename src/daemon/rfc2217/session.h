#pragma once
// One RFC 2217 client: it borrows its port from the port actor as a channel loan, answers the
// client's COM-PORT commands with what the port did, and moves serial data both ways until
// either side ends.
//
//   auto st = co_await serve(daemon, "board", std::move(socket), peer, Env::daemon());
//
// All use is on the one io thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "daemon/actor/actor.h"
#include "daemon/actor/clock.h"
#include "daemon/core/daemon.h"
#include "rt/oneshot.h"

namespace zarv_daemon::rfc2217 {

using boost::asio::ip::tcp;

// Sent to a client whose port could not be lent, then the connection is closed.
inline constexpr std::string_view REFUSAL = "\r\nZarv: this port is unavailable or already lent\r\n";
inline constexpr std::string_view SIGNATURE = "Zarv 1.1.2";
inline constexpr std::size_t SUSPENDED_MAX = 1'048'576;  // output held while the client suspends it
inline constexpr std::size_t READ_CHUNK = 16'384;
inline constexpr std::size_t OUTPUT_CHUNKS = 2048;  // port output queued for the session
// The line and modem states every client is told: transmitter empty; CD, DSR and CTS on.
inline constexpr uint8_t LINE_STATE = 96;
inline constexpr uint8_t MODEM_STATE = 176;

inline constexpr std::string_view ACK_TIMEOUT_TEXT = "the port stopped processing RFC 2217 commands";
inline constexpr std::string_view ACK_DROPPED_TEXT = "the RFC 2217 loan ended";
inline constexpr std::string_view PORT_STOPPED_TEXT = "the port stopped";
inline constexpr std::string_view WRITE_TIMEOUT_TEXT = "RFC 2217 client stopped reading";
inline constexpr std::string_view SUSPENDED_OVERFLOW_TEXT = "RFC 2217 suspended output exceeded its buffer";

// A session's limits.
struct Limits {
  std::chrono::milliseconds status{1500};  // for the device to settle before the lend request
  std::chrono::milliseconds lend{10000};   // for the actor's answer to the lend request
  std::chrono::milliseconds ack{10000};    // for each acknowledgement of a write or operation
  std::chrono::milliseconds write{10000};  // for each write to the client
  std::chrono::milliseconds quiet{600};    // line commands ignored after a boot-loader entry
};

// The session's time and limits (tests move a clock of their own).
struct Env {
  std::shared_ptr<actor::Clock> clock;
  Limits limits;
  static Env daemon() { return Env{actor::steady_clock(), Limits{}}; }
};

// What the session needs of the port's settings.
struct PortStart {
  uint32_t baud = 115200;   // the configured speed
  bool bootloader = false;  // a boot-loader sequence is configured
};

// Holds one granted loan, under the id the actor gave it: dropping it sends EndLoan, which the
// actor ignores unless the id is its current loan's.
class Lend {
 public:
  Lend(actor::Mailbox::Sender tx, uint64_t id) : tx_(std::move(tx)), id_(id) {}
  Lend(const Lend&) = delete;
  Lend& operator=(const Lend&) = delete;
  ~Lend() { tx_.send(actor::ActorMsg::EndLoan{id_}); }
  uint64_t id() const { return id_; }

 private:
  actor::Mailbox::Sender tx_;
  uint64_t id_;
};

// "rfc2217 client ADDRESS:PORT" (an IPv6 address in brackets).
std::string borrower(const tcp::endpoint& peer);

// Runs one client of the named port to its end. A name that is no port closes the connection
// at once; a refused lend sends REFUSAL. An error says why a connected session ended early.
boost::asio::awaitable<zarv_base::Status> serve(std::shared_ptr<daemon::Daemon> d, std::string name,
                                                tcp::socket socket, tcp::endpoint peer, Env env);
// The same for a port already found.
boost::asio::awaitable<zarv_base::Status> serve_port(daemon::PortHandle port, PortStart start, tcp::socket socket,
                                                     tcp::endpoint peer, Env env);

// Waits for an actor's acknowledgement within the ack limit.
template <class T>
boost::asio::awaitable<zarv_base::Result<T>> acknowledged(typename zarv_rt::Oneshot<T>::Receiver& rx, const Env& env);
extern template boost::asio::awaitable<zarv_base::Result<std::monostate>> acknowledged<std::monostate>(
    zarv_rt::Oneshot<std::monostate>::Receiver&, const Env&);
extern template boost::asio::awaitable<zarv_base::Result<bool>> acknowledged<bool>(zarv_rt::Oneshot<bool>::Receiver&,
                                                                                   const Env&);

// Sends an operation of loan `id` to the actor and waits for its acknowledgement: whether
// the device took it.
boost::asio::awaitable<zarv_base::Result<bool>> control(const daemon::PortHandle& port, actor::ControlOp op,
                                                        uint64_t id, const Env& env);

// Writes all of `bytes` within the write limit.
boost::asio::awaitable<zarv_base::Status> write(tcp::socket& socket, std::string_view bytes, const Env& env);

}  // namespace zarv_daemon::rfc2217
