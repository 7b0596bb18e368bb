#include "zarv/bridge/policy.h"

#include <algorithm>
#include <type_traits>

#include "base/fmt.h"
#include "base/utf8.h"
#include "proto/access.h"
#include "proto/message_frame.h"
#include "proto/reply.h"

namespace zarv::bridge {

using zarv_proto::Reply;
using zarv_proto::Request;

std::expected<Role, std::string> parse_role(std::string_view text) {
  if (text == "human" || text == "owner") return Role::Human;
  if (text == "viewer") return Role::Viewer;
  if (text == "agent") return Role::Agent;
  return std::unexpected(std::string("role must be human, viewer, or agent"));
}

std::string_view role_name(Role role) {
  switch (role) {
    case Role::Human: return "human";
    case Role::Viewer: return "viewer";
    case Role::Agent: return "agent";
  }
  return "human";
}

std::string host_from(const std::optional<std::string>& ssh_client) {
  if (!ssh_client || !zarv_base::is_valid_utf8(*ssh_client)) return "local";
  std::string_view rest = zarv_base::trim_start(*ssh_client);
  if (rest.empty()) return "local";
  // The word ends at the first white space character.
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t at = pos;
    auto c = zarv_base::decode_one(rest, pos);
    if (c && zarv_base::is_white_space(*c)) return std::string(rest.substr(0, at));
  }
  return std::string(rest);
}

bool Tickets::contains(uint64_t id) {
  std::lock_guard lock(mutex);
  return ids.contains(id);
}
void Tickets::replace(std::set<uint64_t> now) {
  std::lock_guard lock(mutex);
  ids = std::move(now);
}
void Tickets::add(uint64_t id) {
  std::lock_guard lock(mutex);
  if (ids.size() < LIMIT) ids.insert(id);
}
bool Tickets::take(uint64_t id) {
  std::lock_guard lock(mutex);
  return ids.erase(id) > 0;
}

bool viewer_may(const Request& request) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        using R = Request;
        return std::is_same_v<V, R::Hello> || std::is_same_v<V, R::Ports> || std::is_same_v<V, R::Attach> ||
               std::is_same_v<V, R::Detach> || std::is_same_v<V, R::Status> || std::is_same_v<V, R::Tail> ||
               std::is_same_v<V, R::Read> || std::is_same_v<V, R::Search> || std::is_same_v<V, R::Wait> ||
               std::is_same_v<V, R::Timeline> || std::is_same_v<V, R::ReadSkill> ||
               std::is_same_v<V, R::Approvals> || std::is_same_v<V, R::Who>;
      },
      request.value);
}

std::string Policy::principal(std::string_view label) const {
  std::string_view who = name ? std::string_view(*name) : label;
  switch (role) {
    case Role::Human: return fmt::format("{}@{}", who, host);
    case Role::Viewer: return fmt::format("{}@{} (viewer)", who, host);
    case Role::Agent: return fmt::format("{}@{}@ssh", who, host);
  }
  return {};
}

std::expected<Request, std::string> Policy::check(Request request) const {
  if (auto* hello = std::get_if<Request::Hello>(&request.value)) {
    hello->client = principal(hello->client);
    return request;
  }
  if (role == Role::Viewer && !viewer_may(request)) return std::unexpected(std::string(VIEW_ONLY));
  if (ports) {
    bool checked = false;
    if (std::holds_alternative<Request::Break>(request.value) && role == Role::Human) return request;
    if (std::holds_alternative<Request::TxnStatus>(request.value)) checked = true;
    if (role == Role::Human) {
      std::optional<uint64_t> ticket;
      if (auto* d = std::get_if<Request::Decide>(&request.value)) ticket = d->ticket;
      if (auto* s = std::get_if<Request::SecretInput>(&request.value)) ticket = s->ticket;
      if (ticket && tickets->contains(*ticket)) checked = true;
    }
    if (!checked) {
      auto admitted = zarv_proto::access::check_request(std::move(request), *ports);
      if (!admitted) return std::unexpected(std::move(admitted.error()));
      request = std::move(*admitted);
    }
  }
  if (role == Role::Viewer) {
    if (!viewer_may(request)) return std::unexpected(std::string(KEY_VIEW_ONLY));
    if (auto* attach = std::get_if<Request::Attach>(&request.value)) attach->read_only = true;
  }
  return request;
}

std::optional<zarv_proto::Frame> filter_daemon_frame(zarv_proto::Frame frame,
                                                     const std::optional<std::vector<std::string>>& ports,
                                                     Tickets& tickets) {
  if (!ports || !frame.is_json()) return frame;
  auto read = zarv_proto::reply_of(frame);
  if (!read) return std::nullopt;
  Reply reply = std::move(*read);
  const auto& allowed = *ports;
  auto in_list = [&](const std::string& port) { return std::find(allowed.begin(), allowed.end(), port) != allowed.end(); };

  if (auto* txn = std::get_if<Reply::Txn>(&reply.value); txn && !in_list(txn->result.port)) {
    reply = Reply(Reply::Error{std::string(NOT_AVAILABLE)});
  } else if (auto* closed = std::get_if<Reply::TicketClosed>(&reply.value)) {
    if (!tickets.take(closed->ticket)) return std::nullopt;
  } else {
    auto kept = zarv_proto::access::filter_reply(std::move(reply), allowed);
    if (!kept) return std::nullopt;
    reply = std::move(*kept);
  }

  if (auto* list = std::get_if<Reply::Tickets>(&reply.value)) {
    std::set<uint64_t> ids;
    for (const auto& t : list->tickets)
      if (ids.size() < Tickets::LIMIT) ids.insert(t.id);
    tickets.replace(std::move(ids));
  } else if (auto* one = std::get_if<Reply::Ticket>(&reply.value)) {
    tickets.add(one->ticket.id);
  }
  std::string body = reply.to_json();
  if (body.size() >= zarv_proto::MAX_FRAME) return std::nullopt;
  return zarv_proto::Frame{zarv_proto::Frame::Json{std::move(body)}};
}

}  // namespace zarv::bridge
