#include "zarv/control_cmd/approvals.h"

#include <string.h>

#include <cstdio>

#include "base/fmt.h"
#include "base/utf8.h"
#include "proto/frame.h"
#include "zarv/control_cmd/ask.h"

namespace zarv::control_cmd {

namespace asio = boost::asio;
using zarv_base::fail;
using zarv_base::Status;
using zarv_proto::Reply;
using zarv_proto::Request;
using zarv_proto::control::Decision;

namespace {

void show(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Zeros a string's whole buffer, spare room included: a moved-from short string keeps its
// characters there.
void wipe_whole(std::string& s) {
  s.resize(s.capacity());
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// secret_input for a ticket. Every copy of the secret this holds (the typed text, the request,
// its JSON, the frame) is wiped once written.
asio::awaitable<Status> send_secret(client::Conn& conn, uint64_t ticket, std::string& secret) {
  Request req = Request::SecretInput{ticket, std::move(secret)};
  wipe_whole(secret);
  std::string body = req.to_json();
  wipe_whole(std::get<Request::SecretInput>(req.value).data);
  auto frame = zarv_proto::encode_json_frame(body);
  wipe_whole(body);
  if (!frame) co_return fail(std::move(frame.error()));
  auto written = co_await zarv_proto::detail::write_all(conn.writer, *frame);
  wipe_whole(*frame);
  if (!written) co_return fail(std::move(written.error()));
  auto reply = co_await conn.reply();
  if (!reply) co_return fail(std::move(reply.error()));
  co_return ok_reply(*reply);
}

}  // namespace

std::string ticket_heading(const zarv_proto::control::Ticket& t) {
  // What the person approves reads as it runs: nothing beyond printable ASCII as itself.
  auto marked = [](std::string_view text) { return zarv_base::replace_controls(text, zarv_base::Marks::beyond_ascii); };
  std::string heading = fmt::format("\n#{} {} → {} ({}): {}\n  {}\n", t.id, marked(t.principal), marked(t.port),
                                    marked(t.context), marked(t.kind), marked(t.payload));
  if (t.added) heading += fmt::format("  + {}   (added by zarv to read the exit status)\n", marked(*t.added));
  return heading;
}

std::optional<Decision> decision_of(std::string_view answer) {
  if (answer == "y" || answer == "Y") return Decision::Once;
  if (answer == "a" || answer == "A") return Decision::Always;
  if (answer == "n" || answer == "N") return Decision::Deny;
  return std::nullopt;
}

bool types_secret(std::string_view answer) { return answer == "y" || answer == "Y"; }

Task<uint8_t> approvals(client::Target target) {
  if (auto t = need_tty("approving agent requests"); !t) co_return fail(std::move(t.error()));
  auto conn = co_await human(target);
  if (!conn) co_return fail(std::move(conn.error()));
  Request list = Request::Approvals{};
  auto reply = co_await conn->request(list);
  if (!reply) co_return fail(std::move(reply.error()));
  auto* waiting = std::get_if<Reply::Tickets>(&reply->value);
  if (!waiting) co_return fail(unexpected_reply(*reply));
  if (waiting->tickets.empty()) {
    show("No agent requests are waiting.\n");
    co_return 0;
  }
  // Tickets that open meanwhile wait for the next run; closed ones are still shown and the
  // daemon says so when they are answered.
  for (const auto& t : waiting->tickets) {
    show(ticket_heading(t));
    if (t.kind == "secret") {
      // A secret request cannot be skipped: anything but yes denies it.
      auto answer = ask("  type it now? [y/N] ");
      if (!answer) co_return fail(std::move(answer.error()));
      if (types_secret(*answer)) {
        auto secret = ask_hidden("  secret (hidden): ");
        if (!secret) co_return fail(std::move(secret.error()));
        if (auto st = co_await send_secret(*conn, t.id, *secret); !st) co_return fail(std::move(st.error()));
        show("  sent straight to the device\n");
      } else {
        Request deny = Request::Decide{t.id, Decision::Deny};
        if (auto st = co_await ok(*conn, deny); !st) co_return fail(std::move(st.error()));
      }
      continue;
    }
    auto answer = ask("  [y] once · [a] always this session · [n] no · [Enter] skip: ");
    if (!answer) co_return fail(std::move(answer.error()));
    auto decision = decision_of(*answer);
    if (!decision) continue;
    Request decide = Request::Decide{t.id, *decision};
    auto answered = co_await conn->request(decide);
    if (!answered) co_return fail(std::move(answered.error()));
    if (std::holds_alternative<Reply::Ok>(answered->value)) show("  done\n");
    else if (auto* e = std::get_if<Reply::Error>(&answered->value)) show(fmt::format("  {}\n", e->message));
  }
  co_return 0;
}

}  // namespace zarv::control_cmd
