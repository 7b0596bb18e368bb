/*
 * Runs one bridge from start to end: it checks the switch-off marker and the grant, connects to
 * the daemon, then relays until something ends it. Input frames, ticks and the ends of the streams
 * all arrive as events in one mailbox, and the loop in `run` handles them one at a time, passing
 * the caller's frames through `Relay` to the socket. Daemon frames take another path:
 * `read_daemon` filters them and queues them straight on the output pump. The teardown at the end
 * of `run` has a fixed order, so that queued output gets out before the pumps are cut off from the
 * executor.
 */
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/message_frame.h"
#include "proto/reply.h"
#include "rt/mailbox.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "zarv/bridge/bridge.h"
#include "zarv/bridge/grants.h"
#include "zarv/bridge/policy.h"
#include "zarv/bridge/stdio.h"

namespace zarv::bridge {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using zarv_proto::Frame;
using zarv_proto::Reply;

Environment Environment::from(const zarv_base::EnvGetter& env) {
  Environment e;
  // Grants are read from HOME's .ssh; an empty or relative HOME would make that the current
  // directory's, so only an absolute one counts.
  if (auto home = env("HOME"); home && !home->empty() && home->front() == '/') e.home = *home;
  e.ssh_client = env("SSH_CLIENT");
  e.forced_command = env("SSH_ORIGINAL_COMMAND").has_value();
  e.under_ssh = env("SSH_CONNECTION").has_value();
  return e;
}

namespace {

// Frames read from the caller but not yet taken up by the relay loop; at this number the input
// thread stops reading.
constexpr size_t INPUT_FRAMES = 8;
// Frames waiting for the output thread; when it is full, `read_daemon` waits and so stops reading
// from the daemon.
constexpr size_t OUTPUT_FRAMES = 256;
// With the pause below, a daemon just started has about 5 seconds (100 × 50 ms) to open its
// socket, plus the time the attempts take.
constexpr int START_ATTEMPTS = 100;
constexpr auto ATTEMPT_PAUSE = std::chrono::milliseconds(50);
constexpr auto OUTPUT_GRACE = std::chrono::seconds(1);

// The marker of remote access switched off; a marker that cannot be looked at counts as there.
bool switched_off(const zarv_proto::Paths& paths) {
  struct stat st;
  // `lstat` looks at the name itself, so a link whose target is missing still counts as the
  // marker.
  if (::lstat(zarv_proto::join_path(paths.home, "remote-disabled").c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Frame error_frame(std::string message) { return Frame{Frame::Json{Reply(Reply::Error{std::move(message)}).to_json()}}; }

// Each attempt uses a new socket. The endpoint's constructor throws on a path too long for a
// socket address, while a refused connection comes back in `ec`; both leave as the same kind of
// error.
asio::awaitable<Result<std::shared_ptr<Socket>>> connect_once(const std::filesystem::path& path) {
  auto sock = std::make_shared<Socket>(co_await asio::this_coro::executor);
  try {
    asio::local::stream_protocol::endpoint ep(path.string());
    auto [ec] = co_await sock->async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(zarv_proto::io_error(ec));
  } catch (const boost::system::system_error& e) {
    co_return fail(zarv_proto::io_error(e.code()));
  }
  co_return sock;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// The daemon's socket; when nobody answers, the daemon is started and asked again.
asio::awaitable<Result<std::shared_ptr<Socket>>> reach_daemon(zarv_proto::Paths paths, std::filesystem::path socket,
                                                              zarv::client::StartOptions start) {
  // Any failure here leads to a start, not just a refused connection.
  auto first = co_await connect_once(socket);
  if (first) co_return first;
  if (auto st = co_await zarv::client::start_daemon(paths, start); !st) co_return fail(std::move(st.error()));
  for (int i = 0; i < START_ATTEMPTS; ++i) {
    co_await pause(ATTEMPT_PAUSE);
    auto next = co_await connect_once(socket);
    if (next) co_return next;
  }
  // One last try after the final pause; its error is what the caller gets when the daemon never
  // answers.
  co_return co_await connect_once(socket);
}

// What the relay loop waits for, one mailbox for all of it: a loop that waits on one queue
// costs nothing per frame beyond the frame itself.
struct Event {
  // `frame` is filled for Input alone; the other kinds carry an empty one.
  enum Kind { Input, InputEnded, ReaderEnded, OutputEnded, Tick } kind = Input;
  Frame frame;
};
using Events = zarv_rt::Mailbox<Event>;

// The only reader of the daemon connection.
asio::awaitable<void> read_daemon(std::shared_ptr<Socket> sock, zarv_proto::access::Confinement confinement,
                                  std::shared_ptr<StdoutPump> out, Events::Sender events) {
  // The end is reported however the task ends, an abort included.
  struct Ended {
    Events::Sender& events;
    ~Ended() { events.send(Event{Event::ReaderEnded, {}}); }
  } ended{events};
  for (;;) {
    auto f = co_await zarv_proto::read_frame(*sock);
    // A read error and a clean end of the connection are treated alike.
    if (!f || !*f) break;
    auto kept = filter_daemon_frame(std::move(**f), confinement);
    if (!kept) continue;
    // False means the output has ended or was closed, so reading on would serve nobody.
    if (!co_await out->send(std::move(*kept))) break;
  }
}

// A tick for the grant watch every `period`, the first at once.
asio::awaitable<void> ticks(std::chrono::milliseconds period, Events::Sender events) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    events.send(Event{Event::Tick, {}});
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

class Relay {
 public:
  Relay(Policy policy, std::shared_ptr<Socket> sock, std::shared_ptr<StdoutPump> out)
      : policy_(std::move(policy)), sock_(std::move(sock)), out_(std::move(out)) {}

  // One frame from the caller; an error ends the relay.
  asio::awaitable<Status> from_caller(Frame frame) {
    if (const auto* d = frame.data()) {
      // A viewer's console input is dropped without an answer, and the relay goes on.
      if (policy_.role == Role::Viewer) co_return Status{};
      co_return co_await zarv_proto::write_data(*sock_, d->position, d->bytes);
    }
    auto request = zarv_proto::request_of(frame);
    // An unreadable or refused request costs the caller only an error frame; the relay ends with
    // an error only when writing to the daemon fails.
    if (!request) {
      co_await out_->send(error_frame(request.error().message()));
      co_return Status{};
    }
    auto admitted = policy_.check(std::move(*request));
    if (!admitted) {
      co_await out_->send(error_frame(std::move(admitted.error())));
      co_return Status{};
    }
    co_return co_await zarv_proto::write_json(*sock_, *admitted);
  }

 private:
  Policy policy_;
  std::shared_ptr<Socket> sock_;
  std::shared_ptr<StdoutPump> out_;
};

}  // namespace

asio::awaitable<Result<uint8_t>> run(zarv_proto::Paths paths, Args args, Environment env, Settings settings) {
  using namespace asio::experimental::awaitable_operators;
  auto role = parse_role(args.role);
  if (!role) co_return fail(ErrorKind::InvalidInput, std::move(role.error()));

  // Checked before grants and daemon, so a switched-off machine neither reads the key file nor
  // starts a daemon for this caller.
  if (switched_off(paths)) {
    // No output thread exists yet, so the frame is written directly, blocking until it is out.
    if (auto w = write_stdio_frame(settings.out_fd, error_frame(std::string(SWITCHED_OFF))); !w)
      co_return fail(std::move(w.error()));
    co_return uint8_t{1};
  }

  // The exact lines that admitted this run. Left empty, the ticks watch only the switch-off
  // marker.
  std::vector<std::string> granted;
  if (args.name) {
    auto lines = matching_grants(env.home, *args.name, role_name(*role), args.ports);
    if (!lines) co_return fail(std::move(lines.error()));
    granted = std::move(*lines);
    // Under ssh a bridge named for a grant runs only while that grant stands, whether or not
    // the client sent a command of its own; by hand it runs unwatched.
    if ((env.forced_command || env.under_ssh) && granted.empty()) co_return fail(ErrorKind::PermissionDenied, std::string(GRANT_GONE));
  }

  Policy policy(host_from(env.ssh_client), args.name, *role, args.ports);

  // The role picks the socket: agents get their own, while humans and viewers share the other.
  const auto& socket_path = *role == Role::Agent ? paths.agent_socket : paths.human_socket;
  auto connected = co_await reach_daemon(paths, socket_path, settings.start);
  if (!connected) co_return fail(std::move(connected.error()));
  std::shared_ptr<Socket> sock = std::move(*connected);

  auto ex = co_await asio::this_coro::executor;
  auto [events_tx, events] = Events::make();
  auto output_done = std::make_shared<zarv_rt::Notify>();
  // The pump posts this callback to the executor, so it runs there and not on the output thread.
  // It both wakes the relay loop and ends the grace wait at the bottom of `run`.
  auto output = StdoutPump::start(ex, settings.out_fd, OUTPUT_FRAMES, [tx = events_tx, output_done]() mutable {
    tx.send(Event{Event::OutputEnded, {}});
    output_done->notify_one();
  });
  if (!output) co_return fail(std::move(output.error()));
  std::shared_ptr<StdoutPump> out = std::move(*output);

  zarv_rt::TaskSet tasks(ex);
  tasks.spawn(read_daemon(sock, policy.confinement, out, events_tx), "bridge daemon reader");

  auto input = StdinPump::start(ex, settings.in_fd, INPUT_FRAMES, [tx = events_tx](std::optional<Frame> f) mutable {
    if (f) tx.send(Event{Event::Input, std::move(*f)});
    else tx.send(Event{Event::InputEnded, {}});
  });
  if (!input) {
    out->release();
    co_return fail(std::move(input.error()));
  }
  std::shared_ptr<StdinPump> in = std::move(*input);
  tasks.spawn(ticks(settings.watch_period, events_tx), "bridge grant watch");

  Relay relay(policy, sock, out);
  bool output_ended = false;
  // Stays a success unless relaying a frame fails; the end of a stream, a revoked grant or the
  // switch-off all finish with 0.
  Status outcome;
  for (bool going = true; going;) {
    auto event = co_await events.recv();
    if (!event) break;
    switch (event->kind) {
      case Event::Input:
        // Gives back the input slot before the frame is relayed; without one call for each Input
        // event, the input thread would stop after INPUT_FRAMES frames.
        in->taken();
        if (auto s = co_await relay.from_caller(std::move(event->frame)); !s) {
          outcome = std::move(s);
          going = false;
        }
        break;
      case Event::Tick:
        if (switched_off(paths)) going = false;
        else if (!granted.empty()) {
          // One of the starting lines must still be there byte for byte. An edited line no longer
          // counts, even if it grants the same, and a key file that cannot be read counts as a
          // lost grant.
          auto now = matching_grants(env.home, *args.name, role_name(*role), args.ports);
          bool stands = false;
          if (now)
            for (const auto& line : granted)
              if (std::find(now->begin(), now->end(), line) != now->end()) stands = true;
          if (!stands) going = false;
        }
        break;
      case Event::OutputEnded:
        output_ended = true;
        going = false;
        break;
      case Event::InputEnded:
      case Event::ReaderEnded:
        going = false;
        break;
    }
  }

  boost::system::error_code ec;
  // From here the order matters: the daemon is told that no more requests follow, the reader is
  // stopped so nothing new is queued, and only then is the output closed to drain.
  sock->shutdown(asio::socket_base::shutdown_send, ec);
  tasks.abort_all();
  out->close();
  // Frames already queued may still go out, but a reader that has stopped taking them holds up the
  // exit for at most OUTPUT_GRACE.
  if (!output_ended) {
    asio::steady_timer grace(ex);
    grace.expires_after(OUTPUT_GRACE);
    co_await (output_done->notified() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  // The threads may still sit in a blocking read or write; once released, they can no longer post
  // to the executor, which may end after `run` returns.
  in->release();
  out->release();
  sock->close(ec);
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return uint8_t{0};
}

}  // namespace zarv::bridge
