/*
 * Carries out the commands that change or show who may write to a port. `mode` and `freeze` take a
 * connection from `human` and send their request through `ok`, which reduces the reply to success
 * or an error by way of `ok_reply`; they report success only after that. `who` goes another way:
 * it connects under the role `cli_role` gives and prints whatever reply arrives, an error reply
 * included.
 */
#include "zarv/control_cmd/control.h"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "base/fmt.h"
#include "mcp/format.h"
#include "zarv/agent_cmd/agent_cmd.h"
#include "zarv/client/start.h"
#include "zarv/control_cmd/ask.h"

namespace zarv::control_cmd {

namespace asio = boost::asio;
using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using zarv_proto::Reply;
using zarv_proto::Request;

namespace {

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Settles everything that can be refused without the daemon; whether the port or the agent exists
// isn't checked here.
Result<Request> mode_request(const std::string& port, std::string_view mode, const std::optional<std::string>& agent,
                             uint32_t minutes) {
  // Three words for one request: each of them gives `TakeBack`.
  if (mode == "shared" || mode == "share" || mode == "take-back") return Request(Request::TakeBack{port});
  if (mode == "observe") return Request(Request::Observe{port});
  if (mode != "delegate") return fail(ErrorKind::InvalidInput, "mode is shared, observe, or delegate");
  if (!agent)
    return fail(ErrorKind::InvalidInput,
                "delegate to whom? (`zarv mode PORT delegate claude#1234`; see `zarv who PORT`)");
  // The request carries seconds in 32 bits. The limit is 71'582'788 minutes, or 4'294'967'280
  // seconds; one minute more would wrap around to a short loan. Thirty minutes become 1800.
  if (minutes > std::numeric_limits<uint32_t>::max() / 60)
    return fail(ErrorKind::InvalidInput, "--for duration is too large");
  return Request(Request::Delegate{port, *agent, minutes * 60});
}

Error unexpected_reply(const Reply& reply) { return Error(ErrorKind::InvalidData, "unexpected reply: " + reply.debug()); }

// An error reply passes on the daemon's own message, while a reply of another type means the two
// sides disagree about the exchange.
Status ok_reply(const Reply& reply) {
  if (std::holds_alternative<Reply::Ok>(reply.value)) return {};
  if (auto* e = std::get_if<Reply::Error>(&reply.value)) return fail(ErrorKind::Other, e->message);
  return fail(unexpected_reply(reply));
}

std::string who_text(const Reply& reply) {
  std::string text = zarv_mcp::format::reply(reply);
  // The test for empty comes first because `back()` on an empty string is undefined; an empty text
  // becomes a bare newline.
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

// Status 2 tells a script that the daemon answered with an error; a failed connection or exchange
// is returned by `who` as an error instead.
uint8_t who_status(const Reply& reply) { return std::holds_alternative<Reply::Error>(reply.value) ? 2 : 0; }

Task<client::Conn> human(const client::Target& target) {
  std::string label = "control";
  if (target.host) co_return co_await client::connect_ssh(target, label, client::Role::Human, false);
  // There are two layers to unwrap: the result fails when the attempt itself went wrong, and an
  // empty value inside it means no daemon is running.
  auto a = co_await client::try_connect(target.paths, label);
  if (!a) co_return fail(std::move(a.error()));
  if (!*a) co_return fail(ErrorKind::NotFound, "the zarv daemon isn't running (start it with `zarv daemon start`)");
  co_return std::move(**a);
}

// Both references are used across a suspension, so the caller must keep the connection and the
// request alive until this finishes. The callers hold them as locals in their own coroutine
// frames.
asio::awaitable<Status> ok(client::Conn& conn, const Request& request) {
  auto reply = co_await conn.request(request);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return ok_reply(*reply);
}

Task<uint8_t> mode(client::Target target, std::string port, std::string word, std::optional<std::string> agent,
                   uint32_t minutes) {
  // The terminal check comes before the words are looked at, so a script is turned away whatever
  // mode it asks for, and a bad word is refused before any connection is made.
  if (auto t = need_tty("changing who may write"); !t) co_return fail(std::move(t.error()));
  auto request = mode_request(port, word, agent, minutes);
  if (!request) co_return fail(std::move(request.error()));
  auto conn = co_await human(target);
  if (!conn) co_return fail(std::move(conn.error()));
  if (auto st = co_await ok(*conn, *request); !st) co_return fail(std::move(st.error()));
  // Prints the word as typed, so `take-back` is echoed as such and not as `shared`.
  print_out(fmt::format("{}: {}\n", port, word));
  co_return 0;
}

Task<uint8_t> freeze(client::Target target, bool on) {
  // Freezing is the panic button, so any script may press it; thawing takes a person.
  if (!on)
    if (auto t = need_tty("thawing agents"); !t) co_return fail(std::move(t.error()));
  auto conn = co_await human(target);
  if (!conn) co_return fail(std::move(conn.error()));
  Request request = on ? Request(Request::Freeze{}) : Request(Request::Thaw{});
  if (auto st = co_await ok(*conn, request); !st) co_return fail(std::move(st.error()));
  print_out(on ? "agents frozen on every port (`zarv thaw` to undo)\n" : "agents thawed\n");
  co_return 0;
}

// Needs no terminal because it changes nothing.
Task<uint8_t> who(client::Target target, std::string port) {
  auto conn = co_await client::connect_to(target, "who", agent_cmd::cli_role());
  if (!conn) co_return fail(std::move(conn.error()));
  Request request = Request::Who{std::move(port)};
  // An error reply is still a completed exchange here: it is printed to standard output and shows
  // in the exit status.
  auto reply = co_await conn->request(request);
  if (!reply) co_return fail(std::move(reply.error()));
  print_out(who_text(*reply));
  co_return who_status(*reply);
}

}  // namespace zarv::control_cmd
