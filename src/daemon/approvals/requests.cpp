/*
 * Turns a person's requests into calls on the registry and its outcomes into replies, with
 * refusals passed on as error text.
 */
#include "daemon/approvals/requests.h"

#include <algorithm>

namespace zarv_daemon::approvals {

using zarv_proto::Reply;

bool visible(const Ticket& t, const std::optional<std::vector<std::string>>& ports) {
  return !ports || std::find(ports->begin(), ports->end(), t.port) != ports->end();
}

Reply tickets(const std::vector<Ticket>& open, const std::optional<std::vector<std::string>>& ports, size_t max_body) {
  Reply::Tickets out;
  // Starts from the size of an empty reply; each ticket then adds its own JSON, plus one byte for
  // the comma after the first.
  size_t size = Reply(Reply::Tickets{}).to_json().size();
  for (const auto& t : open) {
    if (!visible(t, ports)) continue;
    size_t more = t.to_json().size() + (out.tickets.empty() ? 0 : 1);
    // Stops at the first ticket that doesn't fit, even if a later one would, so none is skipped.
    if (size + more > max_body) break;
    size += more;
    out.tickets.push_back(t);
  }
  return out;
}

Reply decide(Approvals& approvals, uint64_t ticket, Decision decision, std::string principal) {
  auto r = approvals.answer(ticket, DecisionAnswer{decision, std::move(principal)});
  if (!r) return Reply::Error{std::move(r.error())};
  return Reply::Ok{};
}

Reply secret_input(Approvals& approvals, uint64_t ticket, std::string& data, std::string principal) {
  SecretText text(std::move(data));
  // Moving a short string can leave its characters in the old buffer.
  wipe(data);
  auto r = approvals.answer(ticket, SecretAnswer{std::move(text), std::move(principal)});
  if (!r) return Reply::Error{std::move(r.error())};
  return Reply::Ok{};
}

}  // namespace zarv_daemon::approvals
