#pragma once
// A write request (exec, send, reset) turned into what the policy judges and the port actor
// runs, with every clamp and default applied. Pure.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "daemon/actor/actor.h"
#include "policy/policy.h"
#include "proto/request.h"

namespace zarv_daemon::txn {

inline constexpr size_t MAX_WRITE = 8192;

struct Plan {
  std::string port;
  std::string payload;  // what the policy judges and the journal shows
  actor::TxnKind kind;
  std::chrono::milliseconds timeout{0};
  uint32_t wire_bytes = 0;  // charged to the write rate
  zarv_policy::Kind policy_kind = zarv_policy::Kind::Exec;
};

// A command line: at most 8192 bytes, no terminal control characters.
std::expected<void, std::string> validate_line(std::string_view line);

// The plan of an exec, send or reset; any other kind fails with "not a write".
std::expected<Plan, std::string> plan(const zarv_proto::Request& request);

// Whether the text holds a control character (below U+0020, U+007F … U+009F).
bool has_control(std::string_view text);

}  // namespace zarv_daemon::txn
