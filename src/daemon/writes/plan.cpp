/*
 * Turns a write request into a Plan without touching a port: text is checked, limits are clamped,
 * and the judged payload, the actor's steps and the rate charge are fixed together. Bad input
 * comes back as error text. The bytes sent and the text shown can differ, because escapes and
 * control keys are judged and journaled in readable form.
 */
#include "daemon/writes/plan.h"

#include <algorithm>

#include "base/utf8.h"

namespace zarv_daemon::txn {

using namespace std::chrono_literals;
using zarv_proto::Request;
using zarv_proto::control::SendInput;

namespace {

constexpr auto EXEC_MIN = 100ms;
constexpr auto EXEC_MAX = 90000ms;
constexpr uint64_t BUDGET_MIN = 256;
constexpr uint64_t BUDGET_MAX = 1 << 20;
constexpr auto SEND_TIMEOUT = 10s;
constexpr auto RESET_TIMEOUT = 15s;

std::expected<Plan, std::string> plan_exec(const Request::Exec& r) {
  // The unsigned value is capped before it becomes signed milliseconds, so a huge number can't
  // turn negative. 0 gives 100 ms and 120000 gives 90000 ms.
  auto timeout = std::clamp(std::chrono::milliseconds(std::min<uint64_t>(r.timeout_ms, EXEC_MAX.count())), EXEC_MIN,
                            EXEC_MAX);
  if (auto ok = validate_line(r.command); !ok) return std::unexpected(std::move(ok.error()));
  uint64_t budget = std::clamp<uint64_t>(r.max_bytes, BUDGET_MIN, BUDGET_MAX);
  Plan p;
  p.port = r.port;
  p.payload = r.command;
  p.kind = actor::TxnKind::Exec{r.command, timeout, budget, r.exit_code};
  p.timeout = timeout;
  // One byte more than the command, for the line's end: `ls` is charged as 3. The cast can't
  // truncate, as `validate_line` has capped the size at 8192.
  p.wire_bytes = static_cast<uint32_t>(r.command.size() + 1);
  p.policy_kind = zarv_policy::Kind::Exec;
  return p;
}

std::expected<Plan, std::string> plan_send(const Request::Send& r) {
  Plan p;
  p.port = r.port;
  p.timeout = SEND_TIMEOUT;
  actor::TxnKind::Send send;
  if (const auto* line = std::get_if<SendInput::Line>(&r.input.value)) {
    if (auto ok = validate_line(line->text); !ok) return std::unexpected(std::move(ok.error()));
    send = actor::TxnKind::Send{line->text, line->text, "send_line", true};
    p.payload = line->text;
    p.policy_kind = zarv_policy::Kind::SendLine;
    p.wire_bytes = static_cast<uint32_t>(std::min<size_t>(line->text.size(), UINT32_MAX - 1) + 1);
  } else if (const auto* raw = std::get_if<SendInput::Raw>(&r.input.value)) {
    // Checked on the text as written, before unescaping: control bytes may be sent, but the person
    // and the journal must see them spelled out.
    if (has_control(raw->text)) return std::unexpected("raw input must spell control bytes as escapes");
    auto bytes = zarv_proto::control::unescape(raw->text);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    p.wire_bytes = static_cast<uint32_t>(std::min<size_t>(bytes->size(), UINT32_MAX));
    send = actor::TxnKind::Send{std::move(*bytes), raw->text, "send_raw", false};
    p.payload = raw->text;
    p.policy_kind = zarv_policy::Kind::SendRaw;
  } else {
    char32_t key = std::get<SendInput::Ctrl>(r.input.value).key;
    // Letters are folded to upper case, then 0x40 is subtracted: `c` (0x63) becomes 0x43 and is
    // sent as 0x03, `[` (0x5B) is sent as 0x1B. Only 0x40 to 0x5F map onto 0x00 to 0x1F, so `?`
    // (0x3F) is refused.
    char32_t upper = (key >= U'a' && key <= U'z') ? key - 0x20 : key;
    if (upper < 0x40 || upper > 0x5F) {
      std::string shown;
      zarv_base::append_utf8(shown, key);
      return std::unexpected("`" + shown + "` isn't a control key");
    }
    // Folded back to lower case, so `C` and `c` give the policy and the approval key the same
    // payload.
    std::string text(1, static_cast<char>((upper >= U'A' && upper <= U'Z') ? upper + 0x20 : upper));
    send = actor::TxnKind::Send{std::string(1, static_cast<char>(upper - 0x40)), text, "ctrl", false};
    p.payload = text;
    p.policy_kind = zarv_policy::Kind::Ctrl;
    p.wire_bytes = 1;
  }
  // Raw input is measured after unescaping, so its written form may be longer than the limit.
  if (send.bytes.size() > MAX_WRITE) return std::unexpected("write exceeds 8192 bytes");
  p.kind = std::move(send);
  return p;
}

}  // namespace

// Works on code points, not bytes: the second byte of `À` (C3 80) would otherwise look like a
// control character. `decode_one` moves `pos` forward, which ends the loop.
bool has_control(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    auto c = zarv_base::decode_one(text, pos);
    if (c && zarv_base::is_control(*c)) return true;
  }
  return false;
}

std::expected<void, std::string> validate_line(std::string_view line) {
  if (line.size() > MAX_WRITE) return std::unexpected("write exceeds 8192 bytes");
  if (has_control(line)) return std::unexpected("command lines must not contain terminal control characters");
  return {};
}

std::expected<Plan, std::string> plan(const Request& request) {
  if (const auto* e = std::get_if<Request::Exec>(&request.value)) return plan_exec(*e);
  if (const auto* s = std::get_if<Request::Send>(&request.value)) return plan_send(*s);
  if (const auto* r = std::get_if<Request::Reset>(&request.value)) {
    Plan p;
    p.port = r->port;
    p.payload = r->bootloader ? "bootloader" : "reset";
    p.kind = actor::TxnKind::Reset{r->bootloader};
    p.timeout = RESET_TIMEOUT;
    p.wire_bytes = 0;
    p.policy_kind = zarv_policy::Kind::Reset;
    return p;
  }
  return std::unexpected("not a write");
}

}  // namespace zarv_daemon::txn
