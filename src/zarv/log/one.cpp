/*
 * Prints one port's recording by walking a byte position towards the log's head. run resolves the
 * directory, picks the start, loads the event journal and then makes one pass, or with `follow` a
 * pass about every 200 ms. Events wait in a queue between load_events and pass, which cuts its
 * reads at their cursors so that each is printed between the right bytes.
 */
#include "zarv/log/one.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "store/port_log.h"
#include "zarv/log/log.h"
#include "zarv/log/names.h"

namespace zarv::log {

using zarv_base::fail;

zarv_base::Result<uint64_t> start_position(const zarv_store::LogReader& reader, const std::optional<std::string>& since,
                                           std::optional<uint32_t> lines, int64_t now_ns) {
  if (!since) return reader.tail_lines(lines.value_or(50));
  // The start of the first segment, or 0 when nothing is recorded.
  auto oldest = [&]() -> zarv_base::Result<uint64_t> {
    auto segs = reader.segments();
    if (!segs) return fail(std::move(segs.error()));
    return segs->empty() ? 0 : segs->front().start;
  };
  if (*since == "start") return oldest();
  if (since->starts_with("c:")) {
    auto c = parse_cursor(std::string_view(*since).substr(2));
    if (!c) return fail(std::move(c.error()));
    auto low = oldest();
    if (!low) return low;
    // A cursor older than what is still kept moves up to the oldest byte: c:100 with a first
    // segment at 4096 starts at 4096.
    return std::max(*c, *low);
  }
  auto t = ago_ns(*since, now_ns);
  if (!t) return fail(std::move(t.error()));
  return reader.cursor_at(*t);
}

zarv_base::Status OnePort::load_events() {
  if (!events_) return {};
  auto all = reader_.read_events();
  if (!all) return fail(std::move(all.error()));
  for (auto& e : *all) {
    // The whole journal is read again at each load, so events up to the newest time already seen
    // are dropped here to keep them from printing twice.
    if (events_loaded_ && last_event_time_ && e.t <= *last_event_time_) continue;
    if (e.cursor < pos_) continue;
    pending_.push_back(std::move(e));
  }
  if (!all->empty()) {
    int64_t newest = all->back().t;
    // The maximum is taken over all events, so the result does not depend on the journal being in
    // time order.
    for (const auto& e : *all) newest = std::max(newest, e.t);
    if (!last_event_time_ || newest > *last_event_time_) last_event_time_ = newest;
  }
  events_loaded_ = true;
  return {};
}

zarv_base::Status OnePort::pass() {
  auto head = reader_.head();
  if (!head) return fail(std::move(head.error()));
  uint64_t w = *head;
  while (pos_ < w) {
    std::optional<uint64_t> stop;
    // Clamping makes an event behind the position due at once, and one beyond the head stop the
    // read at the head.
    if (!pending_.empty()) stop = std::clamp(pending_.front().cursor, pos_, w);
    if (stop && *stop == pos_) {
      fmt_.event(pending_.front());
      pending_.pop_front();
      continue;
    }
    // The read ends at the nearest of three bounds. With the position at 1000, the head at 5000
    // and an event at 1200, 200 bytes are read, and the next turn prints the event.
    uint64_t limit = std::min({read_max_, w - pos_, stop ? *stop - pos_ : w - pos_});
    auto chunk = reader_.read(pos_, limit);
    if (!chunk) return fail(std::move(chunk.error()));
    // Without progress the loop would never end, so an empty read finishes the pass.
    if (chunk->bytes.empty()) break;
    uint64_t end = chunk->start + chunk->bytes.size();
    // Index records go in ahead of the bytes they cover.
    if (fmt_.wants_index()) {
      auto records = reader_.index(chunk->start, end);
      if (!records) return fail(std::move(records.error()));
      fmt_.add_index(*records);
    }
    fmt_.bytes(chunk->start, chunk->bytes);
    pos_ = end;
  }
  // Events exactly at the position are still due when no bytes follow them; later ones stay queued
  // for the next pass.
  while (!pending_.empty() && pending_.front().cursor <= pos_) {
    fmt_.event(pending_.front());
    pending_.pop_front();
  }
  return {};
}

zarv_base::Result<uint8_t> run(const zarv_proto::Paths& paths, const std::string& port, const Options& opts) {
  auto dir = resolve(paths.ports, port);
  if (!dir) return fail(std::move(dir.error()));
  zarv_store::LogReader reader(*dir);
  auto start = start_position(reader, opts.since, opts.lines, zarv_store::now_ns());
  if (!start) return fail(std::move(start.error()));
  Output out(stdout_sink());
  Formatter fmt(out, opts.ts, ::isatty(STDOUT_FILENO) == 1, opts.strip);
  OnePort one(std::move(reader), *start, fmt, opts.events);
  if (auto st = one.load_events(); !st) return fail(std::move(st.error()));
  for (;;) {
    if (auto st = one.pass(); !st) return fail(std::move(st.error()));
    out.flush();
    if (!opts.follow) return uint8_t{0};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (auto st = one.load_events(); !st) return fail(std::move(st.error()));
  }
}

}  // namespace zarv::log
