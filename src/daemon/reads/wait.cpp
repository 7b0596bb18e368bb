// `wait`: blocks until a line matching a pattern reaches a port's recording, woken by every
// change of the port's status rather than by polling the log. The waits of one port are
// served together: at each head change one task on the pool shapes the new lines once, from
// the port's live tail in memory, and tests every wait's pattern against them, so that many
// waits on a busy port cost the recording neither a file read each nor a trip to the pool each.
#include "daemon/reads/wait.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <re2/re2.h>

#include "daemon/reads/blocking.h"
#include "daemon/reads/limits.h"
#include "daemon/reads/lines.h"
#include "daemon/reads/reads.h"
#include "daemon/reads/regex.h"
#include "rt/notify.h"
#include "store/log_reader.h"
#include "rt/task.h"
#include "text/resolve.h"
#include "text/search.h"

namespace zarv_daemon::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zarv_proto::Reply;
using zarv_text::Line;

WaitHistory::Lines::Lines(std::vector<Line> ls) : lines(std::move(ls)) {
  cost.reserve(lines.size() + 1);
  cost.push_back(0);
  for (const Line& l : lines) {
    cost.push_back(cost.back() + zarv_text::line_cost(l));
    if (!l.complete && !unfinished) unfinished = l.cursor;
  }
}

std::optional<WaitHistory::Match> WaitHistory::pass(std::vector<Line> lines, uint64_t head, const re2::RE2& re,
                                                    const zarv_text::LineView& view) {
  std::optional<size_t> first;
  for (size_t i = 0; i < lines.size() && !first; ++i)
    if (line_matches(re, lines[i].text, view)) first = i;
  return pass_found(std::make_shared<const Lines>(std::move(lines)), head, first);
}

std::optional<WaitHistory::Match> WaitHistory::pass_found(const Shared& shared, uint64_t head,
                                                          std::optional<size_t> first) {
  // The unfinished lines of the last pass are read again now.
  while (!pieces_.empty()) {
    Piece& p = pieces_.back();
    if (p.end > p.begin && p.lines->lines[p.end - 1].cursor >= pos_) {
      bytes_ -= p.lines->cost[p.end] - p.lines->cost[p.end - 1];
      --p.end;
    } else if (p.end == p.begin) {
      pieces_.pop_back();
    } else {
      break;
    }
  }
  const std::vector<Line>& ls = shared->lines;
  std::optional<Match> found;
  size_t take = ls.size();
  if (first) {
    const Line& l = ls[*first];
    found = Match{l.text, l.cursor, *first + 1 < ls.size() ? ls[*first + 1].cursor : head};
    take = *first + 1;
  }
  bytes_ += shared->cost[take];
  if (take > 0) pieces_.push_back(Piece{shared, 0, take});
  if (found) return found;
  pos_ = shared->unfinished.value_or(head);
  if (bytes_ > WAIT_HISTORY_MAX) cut();
  return std::nullopt;
}

void WaitHistory::cut() {
  // The newest lines within 512 KiB, always at least one (as keep_newest keeps them): from the
  // newest piece back, each piece's oldest line kept found in its running costs.
  uint64_t total = 0;
  size_t kept = 0;
  for (auto p = pieces_.rbegin(); p != pieces_.rend(); ++p) {
    if (p->end == p->begin) continue;
    const std::vector<uint64_t>& cost = p->lines->cost;
    size_t e = p->end;
    if (kept == 0) {
      total += cost[e] - cost[e - 1];
      kept = 1;
      --e;
    }
    size_t i = p->begin;
    if (cost[e] + total > WAIT_HISTORY_KEEP) {
      uint64_t need = cost[e] + total - WAIT_HISTORY_KEEP;  // cost[i] must reach this
      i = static_cast<size_t>(std::lower_bound(cost.begin() + static_cast<std::ptrdiff_t>(p->begin),
                                               cost.begin() + static_cast<std::ptrdiff_t>(e), need) -
                              cost.begin());
    }
    total += cost[e] - cost[i];
    kept += e - i;
    if (i > p->begin) break;
  }
  // Drop the older lines from the front.
  size_t all = 0;
  for (const Piece& p : pieces_) all += p.end - p.begin;
  size_t drop = all - kept;
  while (drop > 0) {
    Piece& p = pieces_.front();
    size_t n = std::min(drop, p.end - p.begin);
    p.begin += n;
    drop -= n;
    if (p.begin == p.end) pieces_.pop_front();
  }
  while (!pieces_.empty() && pieces_.front().begin == pieces_.front().end) pieces_.pop_front();
  bytes_ = total;
  if (kept == 1) {
    // A single line longer than the budget keeps its end.
    Line l = pieces_.front().lines->lines[pieces_.front().begin];
    zarv_text::fit_line(l, WAIT_HISTORY_KEEP, true);
    std::vector<Line> one;
    one.push_back(std::move(l));
    auto single = std::make_shared<const Lines>(std::move(one));
    bytes_ = single->cost[1];
    pieces_.clear();
    pieces_.push_back(Piece{std::move(single), 0, 1});
  }
}

std::vector<Line> WaitHistory::lines() const {
  std::vector<Line> out;
  for (const Piece& p : pieces_)
    out.insert(out.end(), p.lines->lines.begin() + static_cast<std::ptrdiff_t>(p.begin),
               p.lines->lines.begin() + static_cast<std::ptrdiff_t>(p.end));
  return out;
}

std::pair<std::string, std::optional<zarv_text::Omission>> WaitHistory::render(uint64_t budget) const {
  auto [kept, omitted] = zarv_text::keep_ends(lines(), budget);
  size_t at = 0;
  if (omitted)
    while (at < kept.size() && kept[at].cursor < omitted->to) ++at;
  return {zarv_text::render(kept, false, at, omitted), omitted};
}

zarv_base::Result<std::vector<Line>> wait_lines(const WaitSource& source, uint64_t from, uint64_t to) {
  std::vector<Line> out;
  zarv_text::LineShaper shaper(from);
  std::optional<zarv_store::LogReader> files;  // opened only when the tail cannot serve
  uint64_t e = from;
  while (e < to) {
    if (source.tail) {
      if (auto slice = source.tail->read(e, to, zarv_text::RANGE_PIECE)) {
        shaper.push(slice->bytes, {}, out);
        e = slice->start + slice->bytes.size();
        continue;
      }
    }
    if (!files) files.emplace(source.dir);
    auto chunk = files->read(e, std::min(to - e, zarv_text::RANGE_PIECE));
    if (!chunk) return zarv_base::fail(chunk.error());
    // Nothing more, or only bytes past the end of the range (after a gap).
    if (chunk->bytes.empty() || chunk->start >= to) break;
    if (chunk->start > e) shaper = zarv_text::LineShaper(chunk->start);
    std::string_view bytes = chunk->bytes;
    bytes = bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), to - chunk->start)));
    shaper.push(bytes, {}, out);
    e = chunk->start + bytes.size();
  }
  shaper.finish({}, out);
  return out;
}

namespace {

// One wait as its port's group sees it. While `in_pass`, the pool works on `history`, and
// nothing on the io thread touches it.
struct Waiter {
  Waiter(zarv_base::Regex r, zarv_text::LineView v, uint64_t b, WaitHistory h)
      : re(std::move(r)), view(std::move(v)), budget(b), history(std::move(h)) {
    // Lines seen as they are recorded can be searched all at once for candidates.
    if (!view && zarv_text::multiline_safe(re->pattern())) {
      auto m = std::make_shared<const re2::RE2>("(?m)" + re->pattern(), re->options());
      if (m->ok()) multi = std::move(m);
    }
  }
  zarv_base::Regex re;
  zarv_base::Regex multi;  // "(?m)" and the pattern, when a search over many lines serves it
  zarv_text::LineView view;
  uint64_t budget = 0;
  WaitHistory history;
  uint64_t seen = 0;            // the head of its last pass
  bool in_pass = false;
  bool expired = false;         // its time is up: it answers once its pass is over
  bool left = false;            // it no longer waits (answered, timed out or abandoned)
  std::optional<Reply> answer;  // a match or an error, set by the group
  zarv_rt::Notify woken;
};

// The lines of one pass from one place, shaped once for every wait there; `all` (each line's
// text and "\n", with `starts` the offset of each line) is made for the first wait that can
// search it.
struct Shaped {
  zarv_base::Result<WaitHistory::Shared> lines;
  std::string all;
  std::vector<size_t> starts;

  void join() {
    if (!all.empty() || !lines || (*lines)->lines.empty()) return;
    all.reserve((*lines)->cost.back());
    starts.reserve((*lines)->lines.size());
    for (const Line& l : (*lines)->lines) {
      starts.push_back(all.size());
      all += l.text;
      all += '\n';
    }
  }
};

// The first line of `s` that the wait's pattern matches: with one search over all the lines
// for candidates when it can, each candidate then tested alone.
std::optional<size_t> first_match(const Waiter& w, Shaped& s) {
  const std::vector<Line>& lines = (*s.lines)->lines;
  if (!w.multi) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (line_matches(*w.re, lines[i].text, w.view)) return i;
    return std::nullopt;
  }
  s.join();
  re2::StringPiece all(s.all.data(), s.all.size());
  size_t p = 0;
  while (p < s.all.size()) {
    re2::StringPiece m;
    if (!w.multi->Match(all, p, s.all.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
    auto at = static_cast<size_t>(m.data() - s.all.data());
    // An empty match after the final newline belongs to no line.
    if (at >= s.all.size()) return std::nullopt;
    size_t i = static_cast<size_t>(std::upper_bound(s.starts.begin(), s.starts.end(), at) - s.starts.begin()) - 1;
    if (line_matches(*w.re, lines[i].text, w.view)) return i;
    p = i + 1 < s.starts.size() ? s.starts[i + 1] : s.all.size();
  }
  return std::nullopt;
}

// What one pass found for one wait.
struct Found {
  std::optional<std::string> error;
  std::optional<WaitHistory::Match> match;
  std::string text;
  std::optional<zarv_text::Omission> omitted;
};

// The waits of one port, and the one task that makes their passes.
class WaitGroup : public std::enable_shared_from_this<WaitGroup> {
 public:
  WaitGroup(asio::any_io_executor ex, asio::thread_pool& pool, WaitSource source,
            zarv_rt::Watch<actor::Status>::Receiver status, std::shared_ptr<actor::Clock> clock,
            std::chrono::nanoseconds spacing)
      : ex_(std::move(ex)),
        pool_(pool),
        source_(std::move(source)),
        status_(std::move(status)),
        clock_(std::move(clock)),
        spacing_(spacing) {}

  void join(std::shared_ptr<Waiter> w) {
    waiters_.push_back(std::move(w));
    if (running_) {
      joined_.notify_one();
      return;
    }
    running_ = true;
    zarv_rt::spawn(ex_, run(shared_from_this()), "wait passes").detach();
  }

  void leave(const std::shared_ptr<Waiter>& w) {
    if (w->left) return;
    w->left = true;
    std::erase(waiters_, w);
    // The task ends rather than wait for a change of a port nobody waits on any more.
    if (waiters_.empty() && running_) joined_.notify_one();
  }

 private:
  void answer(const std::shared_ptr<Waiter>& w, Reply reply) {
    w->answer = std::move(reply);
    leave(w);
    w->woken.notify_one();
  }

  static asio::awaitable<void> run(std::shared_ptr<WaitGroup> self) {
    // However the task ends, a later wait starts it anew.
    struct Stop {
      WaitGroup& g;
      ~Stop() { g.running_ = false; }
    } stop{*self};
    co_await self->passes();
  }

  asio::awaitable<void> passes() {
    std::optional<actor::Instant> last;  // when the last pass started
    while (!waiters_.empty()) {
      uint64_t head = status_.borrow_and_update().head;
      std::vector<std::shared_ptr<Waiter>> batch;
      for (const auto& w : std::vector(waiters_)) {
        uint64_t pos = w->history.pos();
        if (head > pos && head - pos > WAIT_BACKLOG_MAX) {
          answer(w, error("wait history exceeds 2 MiB; read it in pages or wait from a newer cursor"));
          continue;
        }
        // Each head is passed over once; a wait that came since the last pass is passed at once.
        if (pos < head && w->seen < head) batch.push_back(w);
      }
      if (batch.empty()) {
        if (waiters_.empty()) break;
        auto woke = co_await (status_.changed() || joined_.notified());
        if (woke.index() == 0 && !std::get<0>(woke)) {
          for (const auto& w : std::vector(waiters_)) answer(w, error("port was removed"));
          break;
        }
        continue;
      }
      // Passes start no closer together than the spacing, however often the head moves: a
      // flood's chunks are then taken many at a time, and each trip to the pool and back
      // serves many. A wait that just came is passed at once.
      const bool newcomer = std::ranges::any_of(batch, [](const auto& w) { return w->seen == 0; });
      if (last && spacing_.count() > 0 && !newcomer) {
        const actor::Instant at = *last + std::chrono::duration_cast<actor::Instant::duration>(spacing_);
        if (clock_->now() < at) {
          co_await (clock_->wait_until(at) || joined_.notified());
          continue;
        }
      }
      last = clock_->now();
      for (const auto& w : batch) {
        w->in_pass = true;
        w->seen = head;
      }
      auto scan = [source = source_, batch, head]() -> zarv_base::Result<std::vector<Found>> {
        // Waits at the same place share one shaping of the lines (after their first pass,
        // every wait of the port stands at the same place).
        std::map<uint64_t, Shaped> shaped;
        // Waits at the same place for the same pattern (seen as recorded) share one search.
        std::map<std::tuple<uint64_t, std::string, bool>, std::optional<size_t>> searched;
        std::vector<Found> out(batch.size());
        for (size_t i = 0; i < batch.size(); ++i) {
          Waiter& w = *batch[i];
          auto it = shaped.find(w.history.pos());
          if (it == shaped.end()) {
            auto lines = wait_lines(source, w.history.pos(), head);
            zarv_base::Result<WaitHistory::Shared> shared =
                lines ? zarv_base::Result<WaitHistory::Shared>(
                            std::make_shared<const WaitHistory::Lines>(std::move(*lines)))
                      : zarv_base::fail(lines.error());
            it = shaped.emplace(w.history.pos(), Shaped{std::move(shared), {}, {}}).first;
          }
          Shaped& s = it->second;
          if (!s.lines) {
            out[i].error = s.lines.error().display();
            continue;
          }
          std::optional<size_t> first;
          if (w.view) {
            first = first_match(w, s);
          } else {
            std::tuple<uint64_t, std::string, bool> key{w.history.pos(), w.re->pattern(),
                                                         w.re->options().case_sensitive()};
            auto f = searched.find(key);
            if (f == searched.end()) f = searched.emplace(std::move(key), first_match(w, s)).first;
            first = f->second;
          }
          out[i].match = w.history.pass_found(*s.lines, head, first);
          if (out[i].match) std::tie(out[i].text, out[i].omitted) = w.history.render(w.budget);
        }
        return out;
      };
      auto found = co_await blocking(pool_, std::move(scan));
      for (size_t i = 0; i < batch.size(); ++i) {
        const auto& w = batch[i];
        w->in_pass = false;
        if (w->left) continue;
        if (!found || found->at(i).error) {
          answer(w, error(found ? std::move(*found->at(i).error) : found.error()));
        } else if (auto& m = found->at(i).match) {
          Reply::Waited r;
          r.matched = true;
          r.line = std::move(m->line);
          r.at = m->at;
          r.text = std::move(found->at(i).text);
          r.next = m->next;
          if (auto& o = found->at(i).omitted) r.omitted = to_omitted(*o);
          answer(w, std::move(r));
        } else if (w->expired) {
          w->woken.notify_one();
        }
      }
    }
  }

  asio::any_io_executor ex_;
  asio::thread_pool& pool_;
  WaitSource source_;
  zarv_rt::Watch<actor::Status>::Receiver status_;
  std::shared_ptr<actor::Clock> clock_;
  std::chrono::nanoseconds spacing_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  zarv_rt::Notify joined_;
  bool running_ = false;
};

// Where the line still being written at the head begins, when the live tail can tell: the
// last line feed of the newest 2 MiB that it holds. Nothing when it holds none there: the
// files know better.
std::optional<uint64_t> unfinished_line_start_in(const zarv_store::LiveTail& tail) {
  const uint64_t low = tail.low(), high = tail.high();
  const uint64_t floor = std::max(low, high > zarv_store::TAIL_LOOKBACK ? high - zarv_store::TAIL_LOOKBACK : 0);
  for (uint64_t end = high; end > floor;) {
    uint64_t start = std::max(floor, end > 65536 ? end - 65536 : 0);
    std::optional<uint64_t> feed;
    for (uint64_t e = start; e < end;) {
      auto slice = tail.read(e, end, end - e);
      if (!slice) return std::nullopt;  // moved on meanwhile
      if (auto k = slice->bytes.rfind('\n'); k != std::string_view::npos) feed = slice->start + k;
      e = slice->start + slice->bytes.size();
    }
    if (feed) return *feed + 1;
    end = start;
  }
  return std::nullopt;
}

// The group of a port's waits, made by its first wait with that wait's clock and spacing (one
// daemon's) and kept in the port's slot while any wait holds it.
std::shared_ptr<WaitGroup> group_of(const daemon::PortHandle& port, asio::any_io_executor ex,
                                    asio::thread_pool& pool, std::shared_ptr<actor::Clock> clock,
                                    std::chrono::nanoseconds spacing) {
  if (auto g = port.waits ? port.waits->group.lock() : nullptr) return std::static_pointer_cast<WaitGroup>(g);
  auto g = std::make_shared<WaitGroup>(std::move(ex), pool, WaitSource{port.dir, port.tail}, port.status,
                                       std::move(clock), spacing);
  if (port.waits) port.waits->group = g;
  return g;
}

}  // namespace

asio::awaitable<Reply> wait(zarv_proto::Request::Wait req, ReadDeps deps, Masks masks) {
  auto re = regex(req.pattern);
  if (!re) co_return error(std::move(re.error()));
  auto found = deps.ports.resolve(req.port, false);
  if (!found) co_return error(std::move(found.error()));
  daemon::PortHandle port = std::move(found->handle);
  auto view = masked_view(masks.port ? masks.port(port.name) : std::vector<zarv_base::Regex>{});
  const uint64_t budget = text_budget(req.max_bytes);

  std::shared_ptr<actor::Clock> clock = deps.clock ? deps.clock : actor::steady_clock();
  const actor::Instant deadline = clock->now() + wait_limit(req.timeout_ms);
  auto resolve = [dir = port.dir, since = req.since] {
    zarv_store::LogReader reader(dir);
    // From the head, the line still being written (a prompt on screen) is tested too.
    if (std::holds_alternative<zarv_proto::Since::Head>(since.value)) return zarv_text::unfinished_line_start(reader);
    return zarv_text::resolve(reader, since);
  };
  // From the head, the live tail usually knows where the line on screen begins.
  std::optional<uint64_t> at_head;
  if (std::holds_alternative<zarv_proto::Since::Head>(req.since.value) && port.tail)
    at_head = unfinished_line_start_in(*port.tail);
  std::expected<uint64_t, std::string> pos(at_head.value_or(0));
  if (!at_head) pos = co_await blocking(deps.pool, std::move(resolve));
  if (!pos) co_return error(std::move(pos.error()));

  auto group = group_of(port, co_await asio::this_coro::executor, deps.pool, clock, deps.wait_spacing);
  auto w = std::make_shared<Waiter>(*re, std::move(view), budget, WaitHistory(*pos));
  // A wait that starts behind the head has its first pass before its time can be up.
  const uint64_t first_head = port.status.borrow().head;
  group->join(w);
  // However this wait ends (answered, timed out, abandoned by its client), it leaves.
  struct Leave {
    std::shared_ptr<WaitGroup> group;
    std::shared_ptr<Waiter> w;
    ~Leave() { group->leave(w); }
  } leave{group, w};

  while (!w->answer) {
    auto woke = co_await (w->woken.notified() || clock->wait_until(deadline));
    if (woke.index() == 0 || w->answer) continue;
    // The time is up. A pass under way ends first, and may still find the line.
    w->expired = true;
    auto passing = [&] { return w->in_pass || (w->seen == 0 && w->history.pos() < first_head); };
    while (passing() && !w->answer) co_await w->woken.notified();
    if (w->answer) break;
    group->leave(w);
    Reply::Waited r;
    r.port = port.name;
    r.state = port.status.borrow().state;
    auto [text, omitted] = w->history.render(budget);
    r.text = std::move(text);
    if (omitted) r.omitted = to_omitted(*omitted);
    r.next = std::min(port.status.borrow().head, w->history.pos());
    co_return r;
  }
  Reply reply = std::move(*w->answer);
  if (auto* r = std::get_if<Reply::Waited>(&reply.value)) {
    r->port = port.name;
    r->state = port.status.borrow().state;
  }
  co_return reply;
}

}  // namespace zarv_daemon::agent
