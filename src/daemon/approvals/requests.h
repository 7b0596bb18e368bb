#pragma once
// A person's ticket requests: the open tickets, a decision, a typed secret.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/approvals/approvals.h"
#include "proto/reply.h"

namespace zarv_daemon::approvals {

// The largest JSON body of one frame.
inline constexpr size_t MAX_BODY = 0xFFFFF;

// The open tickets of the given ports (every port when none), ascending; only as many whole
// tickets as fit one frame: the rest come with a later request, once the first are answered.
// A ticket is never cut: a person must see the whole command they approve.
zarv_proto::Reply tickets(const std::vector<Ticket>& open, const std::optional<std::vector<std::string>>& ports,
                          size_t max_body = MAX_BODY);
// Whether a connection confined to `ports` may see the ticket.
bool visible(const Ticket& ticket, const std::optional<std::vector<std::string>>& ports);

zarv_proto::Reply decide(Approvals& approvals, uint64_t ticket, Decision decision, std::string principal);
// Consumes `data`: its buffer is wiped whatever the outcome.
zarv_proto::Reply secret_input(Approvals& approvals, uint64_t ticket, std::string& data, std::string principal);

}  // namespace zarv_daemon::approvals
