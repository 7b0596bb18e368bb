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

std::string_view decision_label(Decision d) {
  switch (d) {
    case Decision::Once: return "approved once";
    case Decision::Always: return "approved for this agent session";
    case Decision::Deny: return "denied";
  }
  return "";
}
}  // namespace

asio::awaitable<bool> Attached::write_frame(std::string& frame, bool secret) {
  if (!writer) co_return false;
  auto st = co_await zarv_proto::detail::write_all(*writer, frame);
  if (secret) wipe(frame);
  if (!st) {
    writer.reset();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Attached::send(std::string bytes) {
  if (bytes.empty()) co_return;
  std::optional<std::string> refusal;
  if (read_only) refusal = "read-only attach: input is not sent";
  else if (!writer) refusal = "not connected to the daemon: input discarded";
  else if (!is_open(state)) refusal = fmt::format("{} is not open: input discarded", shown(port));
  else if (auto* d = std::get_if<Mode::Delegated>(&mode.value))
    refusal = fmt::format("{} is driving: your keyboard is held — Ctrl-T ! takes the console back", shown(d->agent));
  if (refusal) {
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
  if (written && local_echo) screen.output(bytes);
}

asio::awaitable<bool> Attached::request(const Request& req) {
  if (!writer) {
    screen.notice(NOT_CONNECTED);
    co_return false;
  }
  bool secret = std::holds_alternative<Request::SecretInput>(req.value);
  std::string body = req.to_json();
  auto frame = zarv_proto::encode_json_frame(body);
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
  co_return true;
}

asio::awaitable<void> Attached::answer(Decision decision) {
  if (tickets.empty()) {
    screen.notice("no agent request is waiting");
    co_return;
  }
  // Only a request the person has seen here: one still held back by the device's output (or
  // arriving just before the key) is not the one they meant.
  const Waiting* newest = newest_shown();
  if (!newest) {
    screen.notice("no agent request has been shown yet — nothing was answered");
    co_return;
  }
  zarv_proto::control::Ticket t = newest->ticket;
  if (t.kind == "secret" && decision != Decision::Deny) {
    if (!writer) {
      screen.notice(NOT_CONNECTED);
      co_return;
    }
    keys.start_secret(t.id);
    screen.notice(fmt::format("type the secret for {} and press Enter (hidden; Esc cancels) — {}", marked(t.port),
                              ticket_head(t)));
    co_return;
  }
  Request req = Request::Decide{t.id, decision};
  if (!co_await request(req)) co_return;
  screen.notice(fmt::format("{}: {}", decision_label(decision), ticket_head(t)));
  std::erase_if(tickets, [&](const auto& w) { return w.ticket.id == t.id; });
  update_title();
}

}  // namespace zarv::attach
