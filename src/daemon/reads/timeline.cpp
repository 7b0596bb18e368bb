// `timeline`: the lines of several ports, merged by time.
#include "daemon/reads/timeline.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/utf8.h"
#include "daemon/reads/blocking.h"
#include "daemon/reads/limits.h"
#include "daemon/reads/lines.h"
#include "daemon/reads/reads.h"
#include "daemon/reads/regex.h"
#include "text/render.h"
#include "text/resolve.h"

namespace zarv_daemon::agent {

using zarv_proto::Reply;
using zarv_text::Line;

Merged merge_timeline(std::vector<PortLines> ports, uint64_t budget) {
  size_t width = 0;
  for (const auto& p : ports) width = std::max(width, zarv_base::count_chars(p.name));
  struct Entry {
    int64_t time;
    size_t port;
    // Points into `ports`, whose line vectors must stay unchanged until the merged lines are
    // built.
    Line* line;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < ports.size(); ++i)
    for (Line& l : ports[i].lines) entries.push_back(Entry{l.time.value_or(0), i, &l});
  // Entries were added port by port in log order, and only a stable sort keeps that order among
  // equal times.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });

  std::vector<Line> lines;
  lines.reserve(entries.size());
  for (const Entry& e : entries) {
    const std::string& name = ports[e.port].name;
    Line out;
    out.cursor = e.line->cursor;
    out.complete = e.line->complete;
    // Padding counts characters, not bytes, and `width` is the maximum, so the subtraction cannot
    // wrap: beside a name of 5 characters, "gps" gets 2 spaces. The prefix becomes part of the
    // text, so keep_newest sees it too.
    out.text = clock_text(e.time) + " " + name + std::string(width - zarv_base::count_chars(name), ' ') + " │ " +
               e.line->text;
    lines.push_back(std::move(out));
  }
  auto [kept, omitted] = zarv_text::keep_newest(std::move(lines), budget);
  Merged m;
  if (omitted) {
    // Only the count is reported: the cursors come from different logs, so the omission's range
    // means nothing across ports. The notice is added after the budget was applied.
    m.omitted = static_cast<uint32_t>(std::min<uint64_t>(omitted->lines, UINT32_MAX));
    m.text = fmt::format("[… {} earlier lines omitted …]\n", m.omitted);
  }
  m.text += zarv_text::render(kept, false, 0, std::nullopt);
  m.lines = static_cast<uint32_t>(kept.size());
  return m;
}

boost::asio::awaitable<Reply> timeline(zarv_proto::Request::Timeline req, ReadDeps deps, Masks masks) {
  std::vector<daemon::PortHandle> handles;
  if (req.ports.empty()) {
    handles = deps.ports.handles();
  } else {
    for (const auto& name : req.ports) {
      auto found = deps.ports.resolve(name, false);
      if (!found) co_return error(std::move(found.error()));
      handles.push_back(std::move(found->handle));
    }
  }
  std::optional<zarv_base::Regex> grep;
  if (req.grep) {
    // Compiled before the scan, so a bad pattern costs no trip to the pool.
    auto re = regex(*req.grep);
    if (!re) co_return error(std::move(re.error()));
    grep = std::move(*re);
  }
  std::sort(handles.begin(), handles.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // unique drops only neighbours, hence the sort by name first, which also settles the order of
  // ports at equal times. A port named twice counts once towards the limit of 32.
  handles.erase(std::unique(handles.begin(), handles.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
                handles.end());
  if (handles.size() > TIMELINE_PORTS_MAX) co_return error("timeline accepts at most 32 ports at once");
  // No ports, no lines (and no share of the window to divide).
  if (handles.empty()) co_return Reply::Timeline{};

  // A timeline is masked with every port's expressions, and so is what its grep sees.
  auto view = grep ? masked_view(masks.all ? masks.all() : std::vector<zarv_base::Regex>{}) : zarv_text::LineView{};
  std::vector<std::pair<std::string, std::filesystem::path>> logs;
  for (const auto& h : handles) logs.emplace_back(h.name, h.dir);

  auto work = [logs = std::move(logs), since = req.since, grep = std::move(grep), view = std::move(view),
               budget = text_budget(req.max_bytes)]() -> zarv_base::Result<Merged> {
    // The ports split one 2 MiB window evenly: 2 ports get 1 MiB each, 32 get 64 KiB, so more
    // ports means each is read less far back.
    const uint64_t share = TIMELINE_WINDOW / logs.size();
    std::vector<PortLines> ports;
    for (const auto& [name, dir] : logs) {
      zarv_store::LogReader reader(dir);
      auto head = reader.head();
      // A log that fails here fails the whole timeline; no partial merge is returned.
      if (!head) return zarv_base::fail(head.error());
      auto start = zarv_text::resolve(reader, since);
      if (!start) return zarv_base::fail(start.error());
      auto lines = zarv_text::lines(reader, std::min(window_start(*start, *head, share), *head), *head);
      if (!lines) return zarv_base::fail(lines.error());
      // Filtering comes after the window is read and before the merge: a match older than the
      // port's share is not found, and the budget goes to matching lines alone.
      if (grep)
        std::erase_if(*lines, [&](const Line& l) { return !line_matches(**grep, l.text, view); });
      ports.push_back(PortLines{name, std::move(*lines)});
    }
    return merge_timeline(std::move(ports), budget);
  };
  auto merged = co_await blocking(deps.pool, std::move(work));
  if (!merged) co_return error(std::move(merged.error()));
  co_return Reply::Timeline{std::move(merged->text), merged->lines, merged->omitted};
}

}  // namespace zarv_daemon::agent
