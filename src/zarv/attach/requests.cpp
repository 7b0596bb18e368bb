// What the console sends: the person's typing, requests, and answers to agents. Nothing here
// waits for a reply (those come back through the reader) and nothing fails: problems become
// notices, and a failed write drops the writer so that the loop's reconnect takes over.
#include <string.h>

#include "base/fmt.h"
#include "proto/frame.h"
#include "zarv/attach/session.h"
#include "zarv/attach/text.h"

namespace zarv::attach {

namespace asio = boost::asio;
using zarv_proto::Request;
using Decision = zarv_proto::control::Decision;
using Mode = zarv_proto::control::Mode;

namespace {
constexpr std::string_view NOT_CONNECTED = "not connected to the daemon right now";

std::string closed_text(const Asked& a) {
  return fmt::format("{} was closed meanwhile ({}) — nothing was answered", ticket_head(a.ticket), shown(*a.closed));
}
}  // namespace

asio::awaitable<bool> Attached::write_frame(std::string& frame, bool secret) {
  if (!writer) co_return false;
  auto st = co_await zarv_proto::detail::write_all(*writer, frame);
  // Before the result is looked at, so that the bytes are wiped after a failed write too.
  if (secret) wipe(frame);
  if (!st) {
    // Part of the frame may have gone out, and a further frame on the same stream would be read as
    // its rest.
    writer.reset();
    co_return false;
  }
  co_return true;
}

// Refusals are tested in order, and the first that applies is the one named: a read-only attach
// says so even when the connection is gone too.
asio::awaitable<void> Attached::send(std::string bytes) {
  if (bytes.empty()) co_return;
  std::optional<std::string> refusal;
  if (read_only) refusal = "read-only attach: input is not sent";
  else if (!writer) refusal = "not connected to the daemon: input discarded";
  else if (!is_open(state)) refusal = fmt::format("{} is not open: input discarded", shown(port));
  else if (auto* d = std::get_if<Mode::Delegated>(&mode.value))
    refusal = fmt::format("{} is driving: your keyboard is held — Ctrl-T ! takes the console back", shown(d->agent));
  if (refusal) {
    // One notice covers a run of refused input, or each key pressed would print another. The flag
    // is only set here, not cleared.
    if (!refused) {
      refused = true;
      screen.notice(*refusal);
    }
    co_return;
  }
  bool written = true;
  // Input carries position 0; one chunk of typing fits one frame, a paste may take several.
  for (auto [pos, part] : zarv_proto::data_chunks(0, bytes)) {
    std::string frame = zarv_proto::encode_data_frame(0, part);
    if (!co_await write_frame(frame, false)) {
      written = false;
      break;
    }
  }
  // Echo waits until all parts are written; after a failure nothing is echoed, not even the parts
  // that went out.
  if (written && local_echo) screen.output(bytes);
}

// True means written, not done: the outcome comes later through on_reply. False means that a
// notice was already shown, so callers just return.
asio::awaitable<bool> Attached::request(const Request& req, const Awaited* what) {
  if (!writer) {
    screen.notice(NOT_CONNECTED);
    co_return false;
  }
  bool secret = std::holds_alternative<Request::SecretInput>(req.value);
  std::string body = req.to_json();
  auto frame = zarv_proto::encode_json_frame(body);
  // A secret exists here as JSON and as a frame. This wipes the first and write_frame the second;
  // the copy inside `req` is left to the caller.
  if (secret) wipe(body);
  if (!frame) {
    writer.reset();
    screen.notice(NOT_CONNECTED);
    co_return false;
  }
  if (!co_await write_frame(*frame, secret)) {
    screen.notice(NOT_CONNECTED);
    co_return false;
  }
  // A break is the one request the daemon does not answer.
  if (!std::holds_alternative<Request::Break>(req.value)) awaited.push_back(what ? *what : Awaited{});
  co_return true;
}

void Attached::on_reply(bool ok, std::string_view error) {
  if (awaited.empty()) {
    if (!ok) screen.notice(shown(error));
    return;
  }
  Awaited w = std::move(awaited.front());
  awaited.pop_front();
  using K = Awaited::Kind;
  const std::string head = ticket_head(w.ticket);
  switch (w.kind) {
    case K::Other:
      // Success stays silent, as nobody named what this request was for; only its error is worth a
      // notice.
      if (!ok) screen.notice(shown(error));
      break;
    case K::Decide:
      if (ok) screen.notice(fmt::format("{}: {}", decision_label(w.decision), head));
      else screen.notice(fmt::format("{} was not answered: {}", head, shown(error)));
      break;
    case K::Secret:
      if (ok) screen.notice("sent straight to the device — the agent never sees it");
      else screen.notice(fmt::format("{}: the secret was not sent: {}", head, shown(error)));
      break;
    case K::Decline:
      if (ok) screen.notice(fmt::format("declined: {}", head));
      else screen.notice(fmt::format("{} was not declined: {}", head, shown(error)));
      break;
  }
}

// Takes a copy of the ticket, so the choice outlives its entry in `tickets`. Deny only fills the
// field until answer() puts in the key's decision.
void Attached::choose() {
  const Waiting* w = newest_shown();
  if (w) chosen = Asked{w->ticket, Decision::Deny, std::nullopt};
  else chosen.reset();
}

// Callers run this before their own notices, so that those are written once the screen has
// resumed. A count of 0 means that nothing was left out.
void Attached::end_asking() {
  uint64_t unshown = screen.resume();
  if (unshown)
    screen.notice(fmt::format("{} of the board's output was not shown while you answered — `zarv log {}` has it",
                              size_text(unshown), shown(port)));
}

asio::awaitable<void> Attached::answer(Decision decision) {
  // Only a request the person had seen here when they pressed Ctrl-T: one still held back by
  // the device's output, or arriving after, is not the one they meant.
  if (!chosen) {
    screen.notice(tickets.empty() ? "no agent request is waiting"
                                  : "no agent request has been shown yet — nothing was answered");
    co_return;
  }
  Asked a = std::move(*chosen);
  // Moving out of an optional leaves it engaged, so it is reset by hand; the next answer key then
  // needs a new choose().
  chosen.reset();
  a.decision = decision;
  if (a.closed) {
    screen.notice(closed_text(a));
    co_return;
  }
  const zarv_proto::control::Ticket& t = a.ticket;
  // Denying a secret takes the ordinary question below. Any other decision opens the hidden entry,
  // and the writer is checked first so that nobody types a secret that can't be sent.
  if (t.kind == "secret" && decision != Decision::Deny) {
    if (!writer) {
      screen.notice(NOT_CONNECTED);
      co_return;
    }
    // The entry is the question: Enter sends, Esc or Ctrl-C declines.
    keys.start_secret(t.id);
    screen.ask(fmt::format("type the secret for {} and press Enter (hidden; Esc cancels) — {}", marked(t.port),
                           ticket_head(t)));
    secret_for = std::move(a);
    co_return;
  }
  screen.ask(answer_question(t, decision));
  asking = std::move(a);
}

// Needs `asking` to be set, as it is dereferenced unchecked. The question is over whatever the key
// was, so it is cleared and the screen resumed before the key is judged.
asio::awaitable<void> Attached::on_question_key(unsigned char key) {
  Asked a = std::move(*asking);
  asking.reset();
  end_asking();
  // Capitals count as their small letters: 'Y' is 89, and 89 + 32 gives 121, 'y'.
  unsigned char k = key >= 'A' && key <= 'Z' ? static_cast<unsigned char>(key + 32) : key;
  if (k != confirm_key(a.decision)) {
    screen.notice(fmt::format("cancelled — nothing was answered: {}", ticket_head(a.ticket)));
    co_return;
  }
  if (a.closed) {
    screen.notice(closed_text(a));
    co_return;
  }
  Request req = Request::Decide{a.ticket.id, a.decision};
  // Named, not temporaries inside co_await (g++ 12 destroys those twice).
  const Awaited what{Awaited::Kind::Decide, a.ticket, a.decision};
  if (!co_await request(req, &what)) co_return;
  // Removed once written, so the request is no longer offered while its reply is on the way; the
  // notice of the result waits for on_reply. After a failed write it stays in the list.
  std::erase_if(tickets, [&](const auto& w) { return w.ticket.id == a.ticket.id; });
  update_title();
}

asio::awaitable<void> Attached::on_secret_done(SecretDone& done) {
  std::optional<Asked> a = std::move(secret_for);
  secret_for.reset();
  end_asking();
  // The typed text goes only to the request it was typed for; if the ids differ it is wiped
  // unsent.
  if (!a || a->ticket.id != done.ticket) {
    wipe(done.text);
    co_return;
  }
  if (a->closed) {
    wipe(done.text);
    screen.notice(fmt::format("{} was closed meanwhile ({}) — nothing was sent", ticket_head(a->ticket),
                              shown(*a->closed)));
    co_return;
  }
  if (done.submit) {
    Request req = Request::SecretInput{done.ticket, std::move(done.text)};
    const Awaited what{Awaited::Kind::Secret, a->ticket, Decision::Once};
    bool written = co_await request(req, &what);
    // Runs before `written` is checked, so a failed write leaves no secret in the request either.
    wipe(std::get<Request::SecretInput>(req.value).data);
    wipe(done.text);
    if (!written) co_return;
  } else {
    Request req = Request::Decide{done.ticket, Decision::Deny};
    // On the wire this is a plain Deny; the Decline kind only makes on_reply word the result as a
    // declined secret.
    const Awaited what{Awaited::Kind::Decline, a->ticket, Decision::Deny};
    if (!co_await request(req, &what)) co_return;
  }
  std::erase_if(tickets, [&](const auto& w) { return w.ticket.id == done.ticket; });
  update_title();
}

}  // namespace zarv::attach
