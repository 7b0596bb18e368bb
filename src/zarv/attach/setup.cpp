/*
 * Carries one attach from connecting to the farewell line. run first connects, attaches and opens
 * the terminal again, and enters raw mode last, so that earlier failures return with the settings
 * untouched. The session lives in an inner scope: its screen is cleaned up and its reader stopped
 * before the settings are restored and the last words printed. adopt copies an attach reply into
 * the session, and reconnect_connection is the session's default way to a new connection.
 */
#include "zarv/attach/setup.h"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>

#include "base/fmt.h"
#include "proto/reply.h"
#include "zarv/attach/reader.h"
#include "zarv/attach/session.h"
#include "zarv/client/start.h"
#include "zarv/attach/text.h"
#include "zarv/term/raw_mode.h"

namespace zarv::attach {

namespace asio = boost::asio;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;

asio::awaitable<Result<AttachReply>> attach(client::Conn& conn, std::string port, zarv_proto::Since from,
                                            bool read_only) {
  zarv_proto::Request req = zarv_proto::Request::Attach{std::move(port), from, read_only};
  auto reply = co_await conn.request(req);
  if (!reply) co_return fail(std::move(reply.error()));
  if (auto* a = std::get_if<zarv_proto::Reply::Attached>(&reply->value)) co_return AttachReply{a->port, a->from, a->head};
  // The daemon's own refusal is passed on in its words; any other kind of reply counts as invalid
  // data.
  if (auto* e = std::get_if<zarv_proto::Reply::Error>(&reply->value)) co_return fail(ErrorKind::Other, e->message);
  co_return fail(ErrorKind::InvalidData, "unexpected reply: " + reply->debug());
}

asio::awaitable<Result<client::Conn>> reconnect_connection(const client::Target& target) {
  std::string label = "attach";
  if (target.host) co_return co_await client::connect_ssh(target, label, client::Role::Human, true);
  auto a = co_await client::try_connect(target.paths, label);
  if (!a) co_return fail(std::move(a.error()));
  // Two levels: an error above means the attempt failed, while an empty result means no daemon was
  // there, which gets advice instead.
  if (!*a)
    co_return fail(ErrorKind::NotFound, "the daemon isn't running — `zarv daemon start` brings it back");
  co_return std::move(**a);
}

Attached::Attached(term::Screen s, asio::any_io_executor ex)
    : screen(std::move(s)), readers(ex), clock(unix_now), reconnect_to(reconnect_connection) {}

Attached::~Attached() = default;

void Attached::adopt(const AttachReply& reply) {
  info = reply.port;
  state = reply.port.state;
  mode = reply.port.mode;
  frozen = reply.port.frozen;
  // With `from` 100 and `head` 150, byte 100 is the next one expected, and bytes 100 to 149 are
  // backlog.
  cursor = reply.from;
  live_from = reply.head;
}

namespace {

// A write may take only part of the text, so the loop drops what was written and goes on with the
// rest.
void write_stdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // After a hang-up the terminal is gone (EIO): there is nobody to tell.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

asio::awaitable<Result<uint8_t>> run(client::Target target, std::string port, bool read_only, uint32_t lines) {
  if (!::isatty(0))
    co_return fail(ErrorKind::InvalidInput,
                   "`zarv attach` needs a terminal (for scripts, use `zarv log` or `zarv tail`)");
  std::string label = "attach";
  auto conn = co_await client::connect_to(target, label, client::Role::Human);
  if (!conn) co_return fail(std::move(conn.error()));
  zarv_proto::Since from = zarv_proto::Since::TailLines{lines};
  auto reply = co_await attach(*conn, port, from, read_only);
  if (!reply) co_return fail(std::move(reply.error()));

  auto ex = co_await asio::this_coro::executor;
  auto tty = TtyInput::open(ex);
  if (!tty) co_return fail(std::move(tty.error()).add_context("opening the terminal for input"));
  auto raw = term::RawMode::enter();
  if (!raw) co_return fail(std::move(raw.error()).add_context("entering raw mode"));

  zarv_base::Status outcome;
  bool connected = false;
  {
    Attached a(term::Screen(), ex);
    a.screen.push_title();
    auto [tx, rx] = NetChannel::make(NET_CAPACITY);
    a.net_tx.emplace(std::move(tx));
    a.net_rx.emplace(std::move(rx));
    a.port = port;
    a.target = target;
    a.read_only = read_only;
    a.adopt(*reply);
    a.history_until = reply->head;
    a.take_connection(std::move(*conn));
    // With from and head both 500 there is no backlog, so no chunk would come to end it; it is
    // ended here.
    if (reply->from >= reply->head) a.history_done();
    a.update_title();
    outcome = co_await a.run(*tty);
    // Kept outside the scope because the farewell is chosen after the session is gone. A failed
    // write has reset the writer, so this is false then.
    connected = a.writer.has_value();
    a.screen.sanitize();
    a.screen.pop_title();
    // The reader ends before the session's state goes.
    co_await a.readers.shutdown();
  }
  // Back to the settings from before, then the last word.
  { auto restore = std::move(*raw); }
  // An error from the loop is held until here, so that it is returned with the terminal back in
  // its old settings.
  if (!outcome) co_return fail(std::move(outcome.error()));
  if (connected)
    write_stdout(fmt::format("[zarv] detached from {} — it stays open and recording\n", port));
  else  // nobody can say that the port is still recorded
    write_stdout(fmt::format("[zarv] detached from {} — the daemon isn't answering, so it may not be recording "
                             "(`zarv daemon start` brings it back)\n",
                             port));
  co_return uint8_t{0};
}

}  // namespace zarv::attach
