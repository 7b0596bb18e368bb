#pragma once
// One console session: what the person sees of a port and how to reach it again. Owned by the
// console task for the whole session; the reader task shares nothing with it but the channel.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"
#include "proto/control.h"
#include "proto/frame.h"
#include "proto/port.h"
#include "proto/request.h"
#include "rt/clock.h"
#include "rt/process.h"
#include "rt/task.h"
#include "text/queries.h"
#include "zarv/attach/keys.h"
#include "zarv/attach/reader.h"
#include "zarv/client/conn.h"
#include "zarv/client/target.h"
#include "zarv/term/screen.h"

namespace zarv::attach {

// The `attached` reply: the port's snapshot, where this connection's bytes start, and where
// the recorded backlog ends.
struct AttachReply {
  zarv_proto::PortInfo port;
  uint64_t from = 0;
  uint64_t head = 0;
};

// Sends `attach` on a fresh connection and reads its answer.
boost::asio::awaitable<zarv_base::Result<AttachReply>> attach(client::Conn& conn, std::string port,
                                                              zarv_proto::Since from, bool read_only);

class TtyInput;
struct LoopReady;

// Notices held while the device's output stands inside an escape sequence are shown after this
// long at the latest: a board that leaves a sequence open must not hide a request from the person.
inline constexpr std::chrono::milliseconds NOTICE_HOLD{250};

// An agent's request waiting for this person, and the notice that announces it here.
struct Waiting {
  zarv_proto::control::Ticket ticket;
  uint64_t notice = 0;  // the screen's number of it
};

// A request the person answers here: named when Ctrl-T was pressed, then asked about until a
// second key confirms. Closed meanwhile, it is named as closed and nothing is answered.
struct Asked {
  zarv_proto::control::Ticket ticket;
  zarv_proto::control::Decision decision = zarv_proto::control::Decision::Deny;
  std::optional<std::string> closed;  // how it was closed meanwhile
};

// A request written whose reply is still to come. The daemon answers a connection's requests
// in the order they were written, so the oldest is the one the next reply answers; an answer
// is told as done only on the daemon's word.
struct Awaited {
  enum class Kind : uint8_t { Other, Decide, Secret, Decline };
  Kind kind = Kind::Other;
  zarv_proto::control::Ticket ticket;
  zarv_proto::control::Decision decision = zarv_proto::control::Decision::Deny;
};

struct Attached {
  Attached(term::Screen screen, boost::asio::any_io_executor ex);
  ~Attached();

  // Sets the fields of a (re)attach's reply.
  void adopt(const AttachReply& reply);

  // --- rendering (frames.cpp) ---
  void on_frame(const zarv_proto::Frame& frame);
  void history_done();
  void update_title();
  void describe_state();
  void status();
  // The newest waiting request whose notice the person has seen; none when none was shown.
  const Waiting* newest_shown() const;

  // --- requests (requests.cpp): written, never awaited; problems become notices ---
  boost::asio::awaitable<void> send(std::string bytes);
  // `what`: what the reply will answer (none: nothing the person is waiting for).
  boost::asio::awaitable<bool> request(const zarv_proto::Request& req, const Awaited* what = nullptr);
  // Ctrl-T y / a / n: asks the person to confirm the answer to the request chosen at Ctrl-T (or
  // starts the hidden entry of a secret).
  boost::asio::awaitable<void> answer(zarv_proto::control::Decision decision);
  // The key pressed while the question is up: its own letter confirms, any other cancels.
  boost::asio::awaitable<void> on_question_key(unsigned char key);
  // A secret entry ended by its keys.
  boost::asio::awaitable<void> on_secret_done(SecretDone& done);
  // Ends the question or secret entry on the screen: what the board printed meanwhile follows.
  void end_asking();
  // The reply to the oldest request awaited (`ok`: the daemon did it; else its error).
  void on_reply(bool ok, std::string_view error);
  // Ctrl-T was pressed: the request an answer key would name.
  void choose();
  // Writes one frame (bytes wiped afterwards when `secret`); a failure drops the writer.
  boost::asio::awaitable<bool> write_frame(std::string& frame, bool secret);

  // --- the loop (loop.cpp) ---
  boost::asio::awaitable<zarv_base::Status> run(TtyInput& tty);
  // The loop's passes over its sources (`ready`: what the source watchers have seen).
  boost::asio::awaitable<zarv_base::Status> passes(TtyInput& tty, LoopReady& ready);
  // Handles one chunk from the terminal; false when the person detached.
  boost::asio::awaitable<bool> on_input(std::string_view chunk, Instant now);
  void lost_connection();
  // After each pass, at `now`: notices that the device's output holds back get a deadline, and
  // at the deadline are shown anyway.
  void mind_hold(Instant now);
  boost::asio::awaitable<void> reconnect();
  // Takes over a new connection: its reader task starts, its writer becomes ours.
  void take_connection(client::Conn conn);

  // The name the daemon knows the port by: a typed device node stops resolving once the
  // device is unplugged, while the port's name always does.
  const std::string& port_name() const { return info.name; }

  // --- state ---
  std::string port;  // as typed: notices, the title and the detach line use it
  zarv_proto::PortInfo info;
  zarv_proto::PortState state;
  zarv_proto::control::Mode mode;
  bool frozen = false;
  bool read_only = false;
  std::optional<uint64_t> history_until;
  uint64_t cursor = 0;
  uint64_t live_from = 0;
  zarv_text::queries::QueryFilter filter;
  std::vector<Waiting> tickets;  // oldest first
  // At Ctrl-T: the newest request whose notice was shown then.
  std::optional<Asked> chosen;
  // The answer the person is asked to confirm (the screen holds the board's output meanwhile).
  std::optional<Asked> asking;
  // The request a secret is being typed for.
  std::optional<Asked> secret_for;
  std::deque<Awaited> awaited;
  term::Screen screen;
  Keys keys;
  std::optional<std::string> last_failure;
  client::Target target;
  bool local_echo = false;
  bool refused = false;
  bool reconnecting = false;
  bool reset_sent = false;  // its outcome is still to come

  std::optional<boost::asio::posix::stream_descriptor> writer;
  std::optional<zarv_rt::Child> child;  // the ssh process of a connection over ssh
  std::optional<NetChannel::Sender> net_tx;
  std::optional<NetChannel::Receiver> net_rx;
  zarv_rt::TaskSet readers;

  // Seconds since the UNIX epoch (delegation minutes); a parameter for tests.
  std::function<uint64_t()> clock;
  // The loop's monotonic time: the notice hold, the reconnect's waits, key times.
  std::shared_ptr<zarv_rt::Clock> steady = zarv_rt::steady_clock();
  // A reconnect's connection; by default one plain attempt that never starts a daemon.
  std::function<boost::asio::awaitable<zarv_base::Result<client::Conn>>(const client::Target&)> reconnect_to;
  // From the loss to the first reconnect attempt, and between later attempts.
  std::chrono::milliseconds first_retry{200};
  std::chrono::milliseconds retry{1000};
  std::optional<Instant> deadline;
  // Set while notices are held: when they are shown anyway.
  std::optional<Instant> hold_until;

 private:
  void restart_filter_output();
};

// The reconnect's way to a daemon: over ssh (its error output captured) or one attempt at the
// local socket. It never starts a daemon: after `zarv daemon stop` an open console must not
// bring it back.
boost::asio::awaitable<zarv_base::Result<client::Conn>> reconnect_connection(const client::Target& target);

}  // namespace zarv::attach
