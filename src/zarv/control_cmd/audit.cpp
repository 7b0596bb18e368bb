/*
 * Prints the journal events that tell who wrote to a port and who held it. `audit` resolves the
 * port to its directory, turns `--since` into a cutoff in nanoseconds, reads the events and passes
 * those that `audited` accepts to `audit_line`. The detail of a transaction is JSON that
 * `txn_text` takes apart, while other details are plain text. Journal text goes through `shown` or
 * `marked` on its way into a line, so control characters in it can't act on the terminal.
 */
#include "zarv/control_cmd/audit.h"

#include <time.h>

#include <array>
#include <cstdio>
#include <limits>

#include "base/fmt.h"
#include "base/utf8.h"
#include "proto/json.h"
#include "proto/since.h"
#include "store/log_reader.h"
#include "zarv/log/names.h"

namespace zarv::control_cmd {

using zarv_base::ErrorKind;
using zarv_base::fail;

// The match is exact, and `audit` drops other kinds silently, so a new kind must be listed here to
// appear. It needs a branch in `audit_line` only if the general wording doesn't suit it.
bool audited(std::string_view kind) {
  static constexpr std::array<std::string_view, 10> KINDS = {"txn",      "human", "secret_input", "mode",   "lent",
                                                             "returned", "break", "open",         "closed", "busy"};
  for (auto k : KINDS)
    if (k == kind) return true;
  return false;
}

namespace {

std::string clock_s(int64_t t) {
  // Division truncates toward zero, so a negative time with a remainder needs one second less: -1
  // ns gives second -1, not 0, and -1'500'000'000 gives -2.
  int64_t secs = t / 1'000'000'000 - (t % 1'000'000'000 < 0 ? 1 : 0);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm{};
  if (!::localtime_r(&tt, &tm)) return "--:--:--";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string shown(std::string_view text) { return zarv_base::replace_controls(text); }
// An agent's transaction reads as the approval did: nothing beyond printable ASCII as itself.
std::string marked(std::string_view text) { return zarv_base::replace_controls(text, zarv_base::Marks::beyond_ascii); }

// Missing or malformed JSON leaves the fields empty but still yields a line, so the event isn't
// lost. For example, principal `a#1`, kind `write`, payload `ls`, decision `once`, outcome `DONE`
// and exit code 0 read "a#1 write `ls` — once → done exit 0".
std::string txn_text(const std::optional<std::string>& detail) {
  std::optional<zarv_proto::json::Value> doc;
  if (detail)
    if (auto v = zarv_proto::json::parse(*detail); v && v->is_object()) doc = std::move(*v);
  auto field = [&](std::string_view key) -> std::string {
    if (!doc) return "";
    const auto* v = doc->get(key);
    const std::string* s = v ? v->as_string() : nullptr;
    return s ? marked(*s) : "";
  };
  std::string outcome = field("outcome");
  for (char& c : outcome)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A line cut short is told as that, whatever cut it (the reason says what, and how much).
  if (field("written") == "cut") outcome = "cut short";
  std::string exit;
  // An exit code that is absent or no integer adds nothing, which keeps it apart from a real `
  // exit 0`.
  if (const auto* code = doc ? doc->get("exit_code") : nullptr) {
    if (const auto* u = code->as_u64()) exit = fmt::format(" exit {}", *u);
    else if (const auto* i = code->as_i64()) exit = fmt::format(" exit {}", *i);
  }
  // A write without a payload (a reset) shows none, not empty quotes.
  std::string payload = field("payload");
  std::string shown_payload = payload.empty() ? std::string() : fmt::format(" `{}`", payload);
  // Why it ended so: how much of a line cut short reached the board, what a time-out waited for.
  std::string reason = field("reason");
  if (!reason.empty()) reason = ": " + reason;
  return fmt::format("{} {}{} — {} → {}{}{}", field("principal"), field("kind"), shown_payload, field("decision"),
                     outcome, exit, reason);
}

}  // namespace

std::string audit_line(const zarv_store::Event& e) {
  std::string text;
  // The `secret_input` branch leaves this unused, so whatever the journal holds there isn't
  // printed.
  std::string detail = e.detail ? shown(*e.detail) : "";
  if (e.kind == "secret_input") text = "human typed a secret (not recorded)";
  else if (e.kind == "human") text = fmt::format("human typed `{}`", detail);
  else if (e.kind == "txn") text = txn_text(e.detail);
  else text = fmt::format("{} {}", shown(e.kind), detail);
  return fmt::format("{} c:{:<8} {}\n", clock_s(e.t), e.cursor, text);
}

zarv_base::Result<uint8_t> audit(const zarv_proto::Paths& paths, const std::string& port,
                                 const std::optional<std::string>& since, int64_t now_ns) {
  auto dir = zarv::log::resolve(paths.ports, port);
  if (!dir) return fail(std::move(dir.error()));
  // Without `--since` the cutoff is the epoch, which keeps every event dated 1970 or later.
  int64_t cutoff = 0;
  if (since) {
    auto s = zarv_proto::Since::parse(*since);
    if (!s) return fail(ErrorKind::InvalidInput, std::move(s.error()));
    const auto* age = std::get_if<zarv_proto::Since::AgoMs>(&s->value);
    if (!age) return fail(ErrorKind::InvalidInput, "--since takes a duration like 1h");
    // Keeps the product below within int64_t: the limit is 9'223'372'036'854 ms, about 292 years.
    // One hour is 3'600'000 ms and becomes 3'600'000'000'000 ns.
    if (age->value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1'000'000)
      return fail(ErrorKind::InvalidInput, "--since duration is too large");
    cutoff = now_ns - static_cast<int64_t>(age->value * 1'000'000);
  }
  auto events = zarv_store::LogReader(*dir).read_events();
  if (!events) return fail(std::move(events.error()));
  std::string out;
  // An event exactly at the cutoff is kept, and lines come in the order the reader returns the
  // events.
  for (const auto& e : *events)
    if (e.t >= cutoff && audited(e.kind)) out += audit_line(e);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return uint8_t{0};
}

}  // namespace zarv::control_cmd
