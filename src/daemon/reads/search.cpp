// `search`: the newest lines of a port's recording that match a pattern, with context.
#include "daemon/reads/search.h"

#include <algorithm>

#include "daemon/reads/blocking.h"
#include "daemon/reads/limits.h"
#include "daemon/reads/lines.h"
#include "daemon/reads/reads.h"
#include "daemon/reads/regex.h"
#include "text/resolve.h"

namespace zarv_daemon::agent {

using zarv_proto::Reply;

namespace {

// Takes texts from the front of `from` while they fit; false when one did not.
bool take_fitting(std::vector<std::string>& from, uint64_t& left) {
  size_t n = 0;
  for (; n < from.size(); ++n) {
    // Stops at the first text that does not fit, even if a later one would, so what is kept has no
    // gap.
    if (from[n].size() > left) break;
    left -= from[n].size();
  }
  bool all = n == from.size();
  from.resize(n);
  return all;
}

}  // namespace

std::pair<std::vector<zarv_proto::SearchMatch>, bool> fit_hits(std::vector<zarv_text::Hit> hits, uint64_t budget) {
  std::vector<zarv_proto::SearchMatch> kept;
  bool truncated = false;
  uint64_t left = budget;
  // With a budget of 10, a newest hit of 4 bytes leaves 6. Its preceding lines, nearest first, are
  // 3 and 5 bytes: the first fits, the second does not. A following line of 4 exceeds the 3 left
  // and goes too, yet an older hit of 3 bytes is still kept.
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    zarv_text::Hit& h = *it;
    if (h.text.size() > left) {
      truncated = true;
      break;
    }
    left -= h.text.size();
    // Preceding lines run in log order, the nearest last. Turned round, the cut falls on the
    // farthest ones, and the second reversal restores the order.
    std::reverse(h.before.begin(), h.before.end());
    if (!take_fitting(h.before, left)) truncated = true;
    std::reverse(h.before.begin(), h.before.end());
    if (!take_fitting(h.after, left)) truncated = true;
    zarv_proto::SearchMatch m;
    m.cursor = h.cursor;
    if (h.time) {
      m.time = clock_text(*h.time);
      // Nanoseconds become milliseconds; a time before the epoch becomes 0, since the cast to
      // unsigned would make it huge.
      m.time_ms = static_cast<uint64_t>(std::max<int64_t>(0, *h.time / 1'000'000));
    }
    m.line = std::move(h.text);
    m.before = std::move(h.before);
    m.after = std::move(h.after);
    kept.push_back(std::move(m));
  }
  std::reverse(kept.begin(), kept.end());
  return {std::move(kept), truncated};
}

boost::asio::awaitable<Reply> search(zarv_proto::Request::Search req, ReadDeps deps, Masks masks) {
  auto re = regex(req.pattern);
  if (!re) co_return error(std::move(re.error()));
  auto found = deps.ports.resolve(req.port, false);
  if (!found) co_return error(std::move(found.error()));
  daemon::PortHandle port = std::move(found->handle);
  auto view = masked_view(masks.port ? masks.port(port.name) : std::vector<zarv_base::Regex>{});

  // Captured by value, because a scan already on the pool outlives a caller that gives up. A limit
  // of 0 is raised to 1.
  auto work = [dir = port.dir, name = port.name, since = req.since, re = *re, view = std::move(view),
               limit = std::clamp<uint64_t>(req.limit, 1, zarv_text::SEARCH_LIMIT_MAX),
               context = std::min<uint64_t>(req.context, zarv_text::SEARCH_CONTEXT_MAX)]() -> zarv_base::Result<Reply::Matches> {
    zarv_store::LogReader reader(dir);
    auto head = reader.head();
    if (!head) return zarv_base::fail(head.error());
    auto start = zarv_text::resolve(reader, since);
    if (!start) return zarv_base::fail(start.error());
    // A start past the head gives an empty range at the head instead of an inverted one.
    uint64_t from = std::min(window_start(*start, *head, zarv_text::SEARCH_LOOKBACK), *head);
    auto found = zarv_text::newest_matches(reader, from, *head, *re, limit, context, view);
    if (!found) return zarv_base::fail(found.error());
    auto [matches, cut] = fit_hits(std::move(found->hits), SEARCH_REPLY_BUDGET);
    Reply::Matches out;
    out.port = name;
    out.matches = std::move(matches);
    out.from = from;
    out.head = *head;
    // Either stage may have left something out: the search itself or the fitting into the budget.
    out.truncated = found->dropped || cut;
    return out;
  };
  auto matches = co_await blocking(deps.pool, std::move(work));
  if (!matches) co_return error(std::move(matches.error()));
  co_return std::move(*matches);
}

}  // namespace zarv_daemon::agent
