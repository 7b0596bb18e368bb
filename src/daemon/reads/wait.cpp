// `wait`: blocks until a line matching a pattern reaches a port's recording, woken by every
// change of the port's status rather than by polling the log.
#include "daemon/reads/wait.h"

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/reads/blocking.h"
#include "daemon/reads/limits.h"
#include "daemon/reads/lines.h"
#include "daemon/reads/reads.h"
#include "daemon/reads/regex.h"
#include "text/resolve.h"

namespace zarv_daemon::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zarv_proto::Reply;
using zarv_text::Line;

std::optional<WaitHistory::Match> WaitHistory::pass(std::vector<Line> lines, uint64_t head, const re2::RE2& re,
                                                    const zarv_text::LineView& view) {
  // The unfinished lines of the last pass are read again now.
  while (!lines_.empty() && lines_.back().cursor >= pos_) {
    bytes_ -= zarv_text::line_cost(lines_.back());
    lines_.pop_back();
  }
  std::optional<Match> found;
  std::optional<uint64_t> unfinished;
  for (size_t i = 0; i < lines.size(); ++i) {
    Line& l = lines[i];
    if (!found && line_matches(re, l.text, view)) {
      found = Match{l.text, l.cursor, i + 1 < lines.size() ? lines[i + 1].cursor : head};
      lines.resize(i + 1);
      break;
    }
    if (!l.complete && !unfinished) unfinished = l.cursor;
  }
  for (Line& l : lines) {
    bytes_ += zarv_text::line_cost(l);
    lines_.push_back(std::move(l));
  }
  if (found) return found;
  pos_ = unfinished.value_or(head);
  if (bytes_ > WAIT_HISTORY_MAX) {
    auto [kept, omitted] = zarv_text::keep_newest(std::move(lines_), WAIT_HISTORY_KEEP);
    lines_ = std::move(kept);
    bytes_ = 0;
    for (const Line& l : lines_) bytes_ += zarv_text::line_cost(l);
  }
  return std::nullopt;
}

std::pair<std::string, std::optional<zarv_text::Omission>> WaitHistory::render(uint64_t budget) const {
  auto [kept, omitted] = zarv_text::keep_ends(lines_, budget);
  size_t at = 0;
  if (omitted)
    while (at < kept.size() && kept[at].cursor < omitted->to) ++at;
  return {zarv_text::render(kept, false, at, omitted), omitted};
}

asio::awaitable<Reply> wait(zarv_proto::Request::Wait req, ReadDeps deps, Masks masks) {
  auto re = regex(req.pattern);
  if (!re) co_return error(std::move(re.error()));
  auto found = deps.ports.resolve(req.port, false);
  if (!found) co_return error(std::move(found.error()));
  daemon::PortHandle port = std::move(found->handle);
  auto view = masked_view(masks.port ? masks.port(port.name) : std::vector<zarv_base::Regex>{});
  const uint64_t budget = text_budget(req.max_bytes);

  asio::steady_timer deadline(co_await asio::this_coro::executor, wait_limit(req.timeout_ms));
  auto resolve = [dir = port.dir, since = req.since] {
    zarv_store::LogReader reader(dir);
    // From the head, the line still being written (a prompt on screen) is tested too.
    if (std::holds_alternative<zarv_proto::Since::Head>(since.value)) return zarv_text::unfinished_line_start(reader);
    return zarv_text::resolve(reader, since);
  };
  auto pos = co_await blocking(deps.pool, std::move(resolve));
  if (!pos) co_return error(std::move(pos.error()));

  WaitHistory history(*pos);
  auto status = port.status;
  for (;;) {
    uint64_t head = status.borrow_and_update().head;
    if (head > history.pos() && head - history.pos() > WAIT_BACKLOG_MAX)
      co_return error("wait history exceeds 2 MiB; read it in pages or wait from a newer cursor");
    if (history.pos() < head) {
      // The history travels to the pool and back with each pass.
      struct Passed {
        WaitHistory history;
        std::optional<WaitHistory::Match> match;
        std::string text;
        std::optional<zarv_text::Omission> omitted;
      };
      auto scan = [dir = port.dir, history = std::move(history), head, re = *re, view, budget]() mutable
          -> zarv_base::Result<Passed> {
        auto lines = zarv_text::lines(zarv_store::LogReader(dir), history.pos(), head);
        if (!lines) return zarv_base::fail(lines.error());
        Passed out{std::move(history), {}, {}, {}};
        out.match = out.history.pass(std::move(*lines), head, *re, view);
        if (out.match) std::tie(out.text, out.omitted) = out.history.render(budget);
        return out;
      };
      auto passed = co_await blocking(deps.pool, std::move(scan));
      if (!passed) co_return error(std::move(passed.error()));
      history = std::move(passed->history);
      if (auto& m = passed->match) {
        Reply::Waited w;
        w.port = port.name;
        w.state = port.status.borrow().state;
        w.matched = true;
        w.line = std::move(m->line);
        w.at = m->at;
        w.text = std::move(passed->text);
        w.next = m->next;
        if (passed->omitted) w.omitted = to_omitted(*passed->omitted);
        co_return w;
      }
    }
    auto woke = co_await (status.changed() || deadline.async_wait(asio::use_awaitable));
    if (woke.index() == 0 && !std::get<0>(woke)) co_return error("port was removed");
    if (woke.index() == 1) {
      Reply::Waited w;
      w.port = port.name;
      w.state = port.status.borrow().state;
      auto [text, omitted] = history.render(budget);
      w.text = std::move(text);
      if (omitted) w.omitted = to_omitted(*omitted);
      w.next = std::min(port.status.borrow().head, history.pos());
      co_return w;
    }
  }
}

}  // namespace zarv_daemon::agent
