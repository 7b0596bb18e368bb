/*
 * Merges the journals found under the port directories into one newest-first list. Each port's
 * events are filtered and capped before they become entries, and the shared list is sorted and cut
 * after each port, so it never holds more than twice the cap. The size budget is applied last,
 * because it drops entries from the end and so needs the final order.
 */
#include "daemon/edit/recent.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/utf8.h"
#include "proto/json.h"
#include "store/log_reader.h"

namespace zarv_daemon::setup {

namespace fs = std::filesystem;
using zarv_proto::setup::JournalEntry;

namespace {

// The member's text when the object has it as a string (the last one, if written twice).
std::optional<std::string> string_member(const zarv_proto::json::Value& v, std::string_view key) {
  const auto* obj = v.as_object();
  if (!obj) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& [k, value] : *obj) {
    if (k != key) continue;
    // A later duplicate that isn't a string wipes an earlier match: {"kind":"a","kind":1} gives
    // nothing.
    found.reset();
    if (const auto* s = value.as_string()) found = *s;
  }
  return found;
}

void newest_first(std::vector<JournalEntry>& entries, size_t cap) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const JournalEntry& a, const JournalEntry& b) { return a.time_ms > b.time_ms; });
  if (entries.size() > cap) entries.resize(cap);
}

}  // namespace

JournalEntry journal_entry(std::string port, const zarv_store::Event& event) {
  JournalEntry e;
  // 1500000000 becomes 1500. A negative time becomes 0, since the cast to unsigned would turn it
  // into a huge number that sorts first.
  e.time_ms = event.t < 0 ? 0 : static_cast<uint64_t>(event.t / 1000000);
  e.port = std::move(port);
  e.kind = event.kind;
  if (event.detail) e.text = *event.detail;
  if (event.kind == "txn" && event.detail) {
    if (auto v = zarv_proto::json::parse_value(*event.detail)) {
      e.text.clear();
      e.principal = string_member(*v, "principal");
      e.action = string_member(*v, "kind");
      e.payload = string_member(*v, "payload");
      e.outcome = string_member(*v, "outcome");
      e.decision = string_member(*v, "decision");
    }
  }
  return e;
}

void keep_within(std::vector<JournalEntry>& entries, size_t budget) {
  auto measure = [](const JournalEntry& e) -> size_t { return e.to_json().size() + 2; };
  if (entries.empty()) return;
  size_t total = measure(entries[0]);
  for (size_t i = 1; i < entries.size(); ++i) {
    size_t m = measure(entries[i]);
    // Saturates instead of wrapping, as a wrapped total would look small and pass the budget
    // check.
    total = total > std::numeric_limits<size_t>::max() - m ? std::numeric_limits<size_t>::max() : total + m;
    // With a budget of 100 and measures of 60, 30 and 20 the totals run 60, 90, 110, so two
    // entries stay.
    if (total > budget) {
      entries.resize(i);
      return;
    }
  }
}

zarv_proto::Reply::Recent recent_in(const fs::path& ports_dir, uint32_t limit, bool agents_only) {
  const size_t cap = std::min(limit, RECENT_MAX);
  std::vector<JournalEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(ports_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code, so an entry whose type can't be read is skipped without ending the
    // loop.
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    std::string port = zarv_base::lossy_utf8(it->path().filename().native());
    auto events = zarv_store::LogReader(it->path()).read_events(RECENT_EVENTS_PER_PORT);
    if (!events) continue;
    std::vector<const zarv_store::Event*> kept;
    for (const auto& ev : *events) {
      if (ev.kind == "secret_input" || ev.kind == "human") continue;
      if (agents_only && ev.kind != "txn") continue;
      kept.push_back(&ev);
    }
    // Takes the tail, relying on the newest events being last. With 1200 kept events and a cap of
    // 1000 it starts at 200.
    size_t from = kept.size() > cap ? kept.size() - cap : 0;
    for (size_t i = from; i < kept.size(); ++i) entries.push_back(journal_entry(port, *kept[i]));
    newest_first(entries, cap);
  }
  newest_first(entries, cap);
  keep_within(entries);
  return zarv_proto::Reply::Recent{std::move(entries)};
}

zarv_proto::Reply recent(const Host& host, uint32_t limit, bool agents_only) {
  return recent_in(host.paths().ports, limit, agents_only);
}

}  // namespace zarv_daemon::setup
