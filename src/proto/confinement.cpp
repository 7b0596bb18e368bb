/*
 * Checks requests and replies against one connection's role, read-only flag and port list. A
 * request meets the read-only column first, then, when ports are limited, a test chosen by its
 * scope. Replies going out feed that test: the ticket ids that trim remembers are the ones admit
 * accepts in a later decision or secret input, so both have to run on the same Confinement or a
 * copy of it. The wording of refusals and the handling of too many tickets come from the front
 * end's rules.
 */
#include "proto/confinement.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "proto/access.h"

namespace zarv_proto::access {

const FrontEndRules& rules_of(FrontEnd front) {
  // The two flags are positional: foreign_txn_as_error, then end_when_tickets_overflow. MCP alone
  // sets outside_refusal; the other two fall back to the shared refusal.
  static const FrontEndRules WEB{ReadOnly::WEB, WEB_VIEW_ONLY, OTHER_PORTS, false, true};
  static const FrontEndRules BRIDGE{ReadOnly::KEY, KEY_VIEW_ONLY, LIMITED, true, false};
  static const FrontEndRules MCP{ReadOnly::MCP, MCP_READ_ONLY, LIMITED, false, false, MCP_OUTSIDE};
  switch (front) {
    case FrontEnd::Web: return WEB;
    case FrontEnd::Bridge: return BRIDGE;
    case FrontEnd::Mcp: return MCP;
  }
  return WEB;
}

// The mutex guards the other three fields. They can change inside const methods because the
// constness of a Confinement does not reach through shared_ptr.
struct Confinement::Shared {
  std::mutex mutex;
  std::set<uint64_t> shown;
  bool attached = false;
  bool overflowed = false;
};

Confinement::Confinement(FrontEnd front, Role role, bool read_only, std::optional<std::vector<std::string>> ports)
    : front_(front),
      role_(role),
      read_only_(read_only || role == Role::Viewer),
      ports_(std::move(ports)),
      shared_(std::make_shared<Shared>()) {}

std::expected<Request, std::string> Confinement::admit(Request request) const {
  const FrontEndRules& rules = rules_of(front_);
  const RequestTraits traits = traits_of(request);
  if (read_only_ && !allows(traits.read_only, rules.column)) return std::unexpected(std::string(rules.read_only_refusal));
  if (ports_) {
    switch (traits.scope) {
      case Scope::OwnTxn: break;
      case Scope::Attached:
        // Only a person attaches, and only to a port the attach check let through.
        if (role_ != Role::Person) return std::unexpected(std::string(LIMITED));
        break;
      case Scope::Ticket: {
        uint64_t id = 0;
        if (auto* d = std::get_if<Request::Decide>(&request.value)) id = d->ticket;
        if (auto* s = std::get_if<Request::SecretInput>(&request.value)) id = s->ticket;
        std::lock_guard lock(shared_->mutex);
        if (role_ != Role::Person || !shared_->shown.contains(id))
          return std::unexpected(std::string(rules.ticket_refusal));
        break;
      }
      default: {
        // check_request takes the request over, so it must be put back from the result before the
        // code below reads it.
        auto checked = check_request(std::move(request), *ports_);
        if (!checked && checked.error() == LIMITED && !rules.outside_refusal.empty()) {
          std::string text(rules.outside_refusal);
          for (size_t i = 0; i < ports_->size(); ++i) text += (i ? ", " : "") + (*ports_)[i];
          return std::unexpected(std::move(text));
        }
        if (!checked) return std::unexpected(std::move(checked.error()));
        request = std::move(*checked);
      }
    }
  }
  // Stands outside the ports_ branch, so it also holds for a viewer with no port limit.
  if (auto* a = std::get_if<Request::Attach>(&request.value); a && role_ == Role::Viewer) a->read_only = true;
  if (std::holds_alternative<Request::Detach>(request.value)) {
    std::lock_guard lock(shared_->mutex);
    shared_->attached = false;
  }
  return request;
}

std::optional<Reply> Confinement::trim(Reply reply) const {
  auto in_scope = [&](const std::string& port) {
    return !ports_ || std::find(ports_->begin(), ports_->end(), port) != ports_->end();
  };
  // Held to the end of the function, so nothing called from here may use attached() or
  // overflowed(), which lock the same non-recursive mutex.
  std::lock_guard lock(shared_->mutex);
  // An attach reply for a port out of scope clears the flag, even if an earlier attach had set it.
  if (auto* a = std::get_if<Reply::Attached>(&reply.value)) shared_->attached = in_scope(a->port.name);
  if (!ports_) return reply;

  if (auto* closed = std::get_if<Reply::TicketClosed>(&reply.value)) {
    // Only the close of a ticket this caller was shown, and only once.
    if (shared_->shown.erase(closed->ticket) == 0) return std::nullopt;
    return reply;
  }
  const FrontEndRules& rules = rules_of(front_);
  if (auto* txn = std::get_if<Reply::Txn>(&reply.value); txn && rules.foreign_txn_as_error && !in_scope(txn->result.port))
    return Reply(Reply::Error{std::string(NOT_AVAILABLE)});
  auto kept = filter_reply(std::move(reply), *ports_);
  if (!kept) return std::nullopt;

  if (auto* list = std::get_if<Reply::Tickets>(&kept->value)) {
    if (list->tickets.size() > SHOWN_TICKETS_LIMIT && rules.end_when_tickets_overflow) {
      shared_->overflowed = true;
      return std::nullopt;
    }
    // A list replaces what was remembered, so a confined caller can no longer decide a ticket
    // missing from it.
    shared_->shown.clear();
    for (const auto& t : list->tickets)
      if (shared_->shown.size() < SHOWN_TICKETS_LIMIT) shared_->shown.insert(t.id);
  } else if (auto* one = std::get_if<Reply::Ticket>(&kept->value)) {
    // A ticket already remembered takes no new place. At 4096 ids a repeat still passes, while a
    // new one is either held back with overflowed set or goes out unremembered, and admit then
    // refuses its id.
    if (shared_->shown.size() >= SHOWN_TICKETS_LIMIT && !shared_->shown.contains(one->ticket.id)) {
      if (rules.end_when_tickets_overflow) {
        shared_->overflowed = true;
        return std::nullopt;
      }
    } else {
      shared_->shown.insert(one->ticket.id);
    }
  }
  return kept;
}

bool Confinement::attached() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->attached;
}

bool Confinement::overflowed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->overflowed;
}

}  // namespace zarv_proto::access
