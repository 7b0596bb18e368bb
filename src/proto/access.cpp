/*
 * Confines a connection to its allowed ports in both directions. check_request looks up the scope
 * of the request's type in request_traits, then admits the request, rewrites its port names
 * through scoped_port, or refuses it. filter_reply decides by the type of the reply and matches
 * port names against the same kind of list. Nothing is kept between calls, so the allowed list has
 * to be passed each time.
 */
#include "proto/access.h"

#include "proto/request_traits.h"

#include <algorithm>
#include <type_traits>

namespace zarv_proto::access {

namespace {

// Whole names are compared, so an allowed `a` does not admit `ab`, and an empty list admits
// nothing.
bool in_scope(std::string_view name, std::span<const std::string> allowed) {
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <class V, class... Ts>
constexpr bool is_one_of = (std::is_same_v<V, Ts> || ...);

}  // namespace

std::expected<void, std::string> scoped_port(std::string& name, std::span<const std::string> allowed, bool with_prefix) {
  std::string_view bare = name;
  // Only one prefix is dropped: `@zarv:@zarv:a` leaves `@zarv:a`, which must then be in the list
  // itself.
  if (bare.starts_with(PREFIX)) bare.remove_prefix(PREFIX.size());
  if (!in_scope(bare, allowed)) return std::unexpected(std::string(LIMITED));
  // bare is a view into name, so the new text is built in full before name is replaced.
  std::string rewritten = with_prefix ? std::string(PREFIX) + std::string(bare) : std::string(bare);
  name = std::move(rewritten);
  return {};
}

std::expected<Request, std::string> check_request(Request request, std::span<const std::string> allowed) {
  // Starts out as success, so a request with Scope::None is admitted by leaving it alone.
  std::expected<void, std::string> verdict;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Known at compile time for each request type, so v.port and v.ports are compiled only for
        // types whose scope calls for them.
        constexpr Scope scope = request_traits<V>.scope;
        if constexpr (scope == Scope::None) {
          // Harmless without a port.
        } else if constexpr (scope == Scope::Port || scope == Scope::BarePort) {
          verdict = scoped_port(v.port, allowed, scope == Scope::Port);
        } else if constexpr (scope == Scope::PortList) {
          if (v.ports.empty()) {
            if (allowed.empty()) {
              verdict = std::unexpected(std::string(NO_PORTS));
              return;
            }
            // The names are filled in bare and the loop below adds the prefix: with `a` and `b`
            // allowed, an empty list becomes `@zarv:a`, `@zarv:b`.
            v.ports.assign(allowed.begin(), allowed.end());
          }
          for (std::string& port : v.ports) {
            verdict = scoped_port(port, allowed, true);
            // Stops at the first refusal, as a later port in scope would overwrite the verdict.
            // Names already rewritten do not matter, because a refused request is not returned.
            if (!verdict) return;
          }
        } else {
          // Daemon-wide requests, tickets and administration.
          verdict = std::unexpected(std::string(LIMITED));
        }
      },
      request.value);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return request;
}

std::optional<Reply> filter_reply(Reply reply, std::span<const std::string> allowed) {
  using R = Reply;
  bool deliver = true;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (is_one_of<V, R::Welcome, R::Skipped, R::Ok, R::Timeline>) {
        } else if constexpr (std::is_same_v<V, R::Ports>) {
          // A list reply is trimmed but still delivered, even when no entry is left.
          std::erase_if(v.ports, [&](const PortInfo& p) { return !in_scope(p.name, allowed); });
        } else if constexpr (std::is_same_v<V, R::Tickets>) {
          std::erase_if(v.tickets, [&](const control::Ticket& t) { return !in_scope(t.port, allowed); });
        } else if constexpr (is_one_of<V, R::Attached, R::PortState>) {
          deliver = in_scope(v.port.name, allowed);
        } else if constexpr (is_one_of<V, R::Text, R::Matches, R::Waited, R::Floor, R::AgentActivity, R::SkillText,
                                       R::SkillProposed>) {
          deliver = in_scope(v.port, allowed);
        } else if constexpr (std::is_same_v<V, R::Txn>) {
          deliver = in_scope(v.result.port, allowed);
        } else if constexpr (std::is_same_v<V, R::Ticket>) {
          deliver = in_scope(v.ticket.port, allowed);
        } else if constexpr (std::is_same_v<V, R::Who>) {
          deliver = in_scope(v.port, allowed);
          // The agents are removed even when the port is in scope.
          v.agents.clear();
        } else if constexpr (std::is_same_v<V, R::Error>) {
          // The daemon's "no port `x`; ports: a, b" would name ports outside the scope.
          std::string lower = lower_ascii(v.message);
          // The lower-case copy serves only this test. On a match the whole message is replaced,
          // not just the port names; other errors keep their wording.
          if (lower.find("ports:") != std::string::npos || lower.find("no port") != std::string::npos)
            v.message = std::string(WITHHELD);
        } else {
          // A reply type without a branch above is dropped, so a new type reaches no confined
          // connection until it is given one.
          deliver = false;
        }
      },
      reply.value);
  if (!deliver) return std::nullopt;
  return reply;
}

}  // namespace zarv_proto::access
