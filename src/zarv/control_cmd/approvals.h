#pragma once
// `zarv approvals`: the agents' requests that wait for a person, answered one by one at the
// terminal. The list is read once; a request for a secret is typed unechoed or denied.
#include <optional>
#include <string>
#include <string_view>

#include "proto/control.h"
#include "zarv/client/target.h"
#include "zarv/control_cmd/control.h"

namespace zarv::control_cmd {

// The lines that show one ticket; what agents control is shown without control characters.
std::string ticket_heading(const zarv_proto::control::Ticket& t);
// The decision of a trimmed answer to an ordinary ticket; none skips it.
std::optional<zarv_proto::control::Decision> decision_of(std::string_view answer);
// Yes to "type it now?": "y" or "Y" alone; every other answer denies the secret request.
bool types_secret(std::string_view answer);

Task<uint8_t> approvals(client::Target target);

}  // namespace zarv::control_cmd
