#include "zarv/agent_cmd/agent_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

#include "base/digits.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "mcp/format.h"
#include "proto/frame.h"
#include "proto/json.h"
#include "rt/async_mutex.h"
#include "zarv/client/start.h"

namespace zarv::agent_cmd {

namespace asio = boost::asio;
using zarv_proto::Reply;
using zarv_proto::control::TxnStatus;

std::string agent_name(const zarv_base::EnvGetter& env) {
  if (auto v = env("ZARV_AGENT")) return *v;
  return "cli";
}

client::Role cli_role(bool stdin_is_terminal, const zarv_base::EnvGetter& env) {
  if (!stdin_is_terminal || env("ZARV_AGENT")) return client::Role::Agent;
  return client::Role::Human;
}

client::Role cli_role() { return cli_role(::isatty(STDIN_FILENO) == 1); }

zarv_base::Result<std::string> read_notes(const std::string& path) {
  if (path == "-") {
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return zarv_base::fail_errno_ctx(EIO, "reading -");
    return all;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return zarv_base::fail_errno_ctx(errno, "reading " + path);
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return zarv_base::fail_errno_ctx(err, "reading " + path);
  return all;
}

std::expected<uint64_t, std::string> timeout_ms(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("bad duration `{}` (try 30s, 2m)", text)); };
  std::string_view t = zarv_base::trim(text);
  uint64_t factor = 1000;
  if (t.ends_with("ms")) {
    factor = 1;
    t.remove_suffix(2);
  } else if (t.ends_with("m")) {
    factor = 60'000;
    t.remove_suffix(1);
  } else if (t.ends_with("s")) {
    t.remove_suffix(1);
  }
  if (t.starts_with("+")) t.remove_prefix(1);
  if (t.empty()) return bad();
  auto n = zarv_base::parse_digits<uint64_t>(t);
  if (!n) return bad();
  if (factor != 1 && *n > std::numeric_limits<uint64_t>::max() / factor)
    return std::unexpected(fmt::format("duration `{}` is too large", text));
  return *n * factor;
}

uint8_t exit_status(const Reply& reply) {
  if (auto* t = std::get_if<Reply::Txn>(&reply.value)) {
    namespace written = zarv_proto::control::written;
    // Part of the line waits at the board's prompt, whatever ended it.
    if (t->result.written == written::CUT) return 7;
    if (t->result.written == written::NONE) return t->result.status == TxnStatus::Denied ? 3 : 1;
    switch (t->result.status) {
      case TxnStatus::Done: {
        int32_t code = t->result.exit_code.value_or(0);
        return uint8_t(code <= 0 ? 0 : code > 255 ? 255 : code);
      }
      case TxnStatus::Timeout: return 5;
      case TxnStatus::InterruptedByHuman: return 6;
      case TxnStatus::Denied: return 3;
      case TxnStatus::Pending: return 4;
      // Nothing was written, unless the line went out whole before its end could be seen.
      default: return t->result.written == written::WHOLE ? 8 : 1;
    }
  }
  if (auto* w = std::get_if<Reply::Waited>(&reply.value)) return w->matched ? 0 : 1;
  if (std::holds_alternative<Reply::Error>(reply.value)) return 2;
  return 0;
}

namespace {

// Local wall-clock time of whole seconds since the epoch, "hh:mm:ss".
std::string clock_time(uint64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm{};
  if (!::localtime_r(&t, &tm)) return "--:--:--";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Asks the daemon to name the ticket at once when the write waits for a person.
void ask_ticket_notice(zarv_proto::Request& request) {
  using R = zarv_proto::Request;
  if (auto* e = std::get_if<R::Exec>(&request.value)) e->ticket_notice = true;
  if (auto* s = std::get_if<R::Send>(&request.value)) s->ticket_notice = true;
  if (auto* r = std::get_if<R::Reset>(&request.value)) r->ticket_notice = true;
}

}  // namespace

std::string waiting_notice(const zarv_proto::control::Ticket& ticket) {
  return fmt::format(
      "ticket {}: this write to {} waits for a person's answer until {} — `zarv approvals`, or Ctrl-T y / n in the "
      "console\n",
      ticket.id, zarv_base::replace_controls(ticket.port), clock_time(ticket.expires));
}

namespace {

// The pending result as JSON for a script: what it is waiting for, until when, and that it is
// denied unanswered; the daemon's advice to poll txn_status is for MCP clients only.
std::string pending_json(const Reply& reply, const std::optional<zarv_proto::control::Ticket>& ticket) {
  namespace json = zarv_proto::json;
  auto doc = json::parse(reply.to_json());
  json::Object* obj = doc ? doc->as_object() : nullptr;
  if (!obj) return reply.to_json_pretty() + "\n";
  const auto& result = std::get<Reply::Txn>(reply.value).result;
  bool known = ticket && result.ticket && ticket->id == *result.ticket;
  std::string reason = "waiting for a person's answer (`zarv approvals`, or Ctrl-T y / n in the console)";
  reason += known ? "; unanswered by the expiry, it is denied" : "; unanswered, it is denied";
  for (auto& [key, value] : *obj)
    if (key == "reason") value = json::Value(reason);
  if (known) obj->emplace_back("expires", json::Value(ticket->expires));
  obj->emplace_back("unanswered", json::Value(std::string("denied")));
  return json::to_indented(*doc) + "\n";
}

}  // namespace

std::string printed(const Reply& reply, bool json, const std::optional<zarv_proto::control::Ticket>& ticket) {
  if (json) {
    // A failure is one line, in the shape of every other failure under --json.
    if (const auto* e = std::get_if<Reply::Error>(&reply.value)) {
      std::string line;
      zarv_proto::json::Writer w(line);
      w.begin_object();
      w.key("error");
      w.string(zarv_base::lossy_utf8(e->message));
      w.end_object();
      return line + "\n";
    }
    const auto* t = std::get_if<Reply::Txn>(&reply.value);
    if (t && t->result.status == TxnStatus::Pending && t->result.ticket) return pending_json(reply, ticket);
    return reply.to_json_pretty() + "\n";
  }
  // The command line has no txn_status to poll, and its ticket outlives the command: it stays
  // open for a person until it expires, and a write approved after the command has ended
  // still runs.
  if (const auto* t = std::get_if<Reply::Txn>(&reply.value);
      t && t->result.status == TxnStatus::Pending && t->result.ticket) {
    const std::string port = zarv_base::replace_controls(t->result.port);
    const uint64_t id = *t->result.ticket;
    std::string head = fmt::format("[{} · {} · ticket {}]\n", port,
                                   zarv_mcp::format::status_label(TxnStatus::Pending), id);
    if (ticket && ticket->id == id)
      return head + fmt::format("ticket {} stays open after this command, until {}: a person answers it with `zarv "
                                "approvals` or in the console (Ctrl-T y, n); approved by then, the write runs, and its "
                                "output is in `zarv log {}`; unanswered, it is denied.\n",
                                id, clock_time(ticket->expires), port);
    // A daemon that did not name the ticket ahead: when it expires is not known here.
    return head + fmt::format("ticket {} stays open after this command: a person answers it with `zarv approvals` "
                              "or in the console (Ctrl-T y, n); approved, the write runs then, and its output is in "
                              "`zarv log {}`.\n",
                              id, port);
  }
  std::string text = zarv_mcp::format::reply(reply);
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

asio::awaitable<zarv_base::Result<uint8_t>> run(zarv_proto::Request request, client::Target target, bool as_agent,
                                                bool json) {
  std::string label = as_agent ? agent_name() : std::string("cli");
  auto conn = co_await client::connect_to(target, std::move(label), as_agent ? client::Role::Agent : client::Role::Human);
  if (!conn) co_return zarv_base::fail(std::move(conn.error()));
  ask_ticket_notice(request);
  auto reply = co_await conn->request(request);
  // The ticket a write waits on comes ahead of its answer (from a daemon that names it).
  std::optional<zarv_proto::control::Ticket> ticket;
  while (reply) {
    auto* t = std::get_if<Reply::Ticket>(&reply->value);
    if (!t) break;
    ticket = t->ticket;
    std::string notice = waiting_notice(*ticket);
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
    reply = co_await conn->reply();
  }
  if (!reply) co_return zarv_base::fail(std::move(reply.error()));
  std::string out = printed(*reply, json, ticket);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  co_return exit_status(*reply);
}

namespace {

struct KeptConnection {
  zarv_rt::AsyncMutex lock;
  std::optional<client::Conn> conn;
};

}  // namespace

zarv_mcp::Requester persistent_ssh_requester(client::Conn conn) {
  auto kept = std::make_shared<KeptConnection>();
  kept->conn.emplace(std::move(conn));
  return [kept](zarv_proto::Request request) -> asio::awaitable<zarv_mcp::Answer> {
    auto guard = co_await kept->lock.lock();
    if (!kept->conn) co_return std::unexpected(std::string(LOST));
    // Out of the slot while in use: a failure leaves the slot empty for good. So does a call
    // abandoned mid-exchange (its connection goes with it): its reply, still on the way,
    // must never be taken for the next call's.
    client::Conn c = std::move(*kept->conn);
    kept->conn.reset();
    auto reply = co_await c.request(request);
    if (!reply) co_return std::unexpected(fmt::format("{}: {}", LOST, reply.error().display()));
    kept->conn.emplace(std::move(c));
    co_return std::move(*reply);
  };
}

}  // namespace zarv::agent_cmd
