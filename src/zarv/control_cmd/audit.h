#pragma once
// `zarv audit PORT`: who wrote what to a port and what happened to it, from the port's journal
// on disk. Needs no daemon.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "proto/paths.h"
#include "store/event.h"

namespace zarv::control_cmd {

// Whether an event of this kind belongs in the audit (writes, modes, loans, breaks, opening).
bool audited(std::string_view kind);
// One audit line, "HH:MM:SS c:CURSOR   TEXT\n"; journal texts have their control characters replaced.
std::string audit_line(const zarv_store::Event& e);

// The events since `since` ago (every one without it), one line each. Exit status 0.
zarv_base::Result<uint8_t> audit(const zarv_proto::Paths& paths, const std::string& port,
                                 const std::optional<std::string>& since, int64_t now_ns);

}  // namespace zarv::control_cmd
