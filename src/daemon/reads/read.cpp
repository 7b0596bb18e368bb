// `read`: a port's recording forward from a position, one page per request.
#include "daemon/reads/read.h"

#include "daemon/reads/blocking.h"
#include "daemon/reads/limits.h"
#include "daemon/reads/reads.h"
#include "text/render.h"
#include "text/resolve.h"

namespace zarv_daemon::agent {

using zarv_proto::Reply;

Page read_page(std::vector<zarv_text::Line> lines, uint64_t to, bool cut, uint64_t budget) {
  Page page;
  page.next = to;
  // A line the window cut off is read whole by the next page.
  if (cut && lines.size() > 1 && !lines.back().complete) {
    page.next = lines.back().cursor;
    lines.pop_back();
  }
  auto [kept, dropped] = zarv_text::keep_first(std::move(lines), budget);
  if (dropped) page.next = *dropped;
  page.lines = std::move(kept);
  return page;
}

boost::asio::awaitable<Reply> read(zarv_proto::Request::Read req, ReadDeps deps) {
  auto found = deps.ports.resolve(req.port, false);
  if (!found) co_return error(std::move(found.error()));
  daemon::PortHandle port = std::move(found->handle);
  Reply::Text out;
  out.port = port.name;
  out.state = port.status.borrow().state;

  auto work = [dir = port.dir, since = req.since, budget = text_budget(req.max_bytes), ts = req.ts,
               out]() mutable -> zarv_base::Result<Reply::Text> {
    zarv_store::LogReader reader(dir);
    auto head = reader.head();
    if (!head) return zarv_base::fail(head.error());
    auto start = zarv_text::resolve(reader, since);
    if (!start) return zarv_base::fail(start.error());
    uint64_t scan = read_scan(budget);
    uint64_t end = *start > UINT64_MAX - scan ? UINT64_MAX : *start + scan;
    // The log may have grown between the two looks: never a range that ends before it starts.
    uint64_t to = std::max(*start, std::min(end, *head));
    auto lines = zarv_text::lines(reader, *start, to);
    if (!lines) return zarv_base::fail(lines.error());
    Page page = read_page(std::move(*lines), to, end < *head, budget);
    out.text = zarv_text::render(page.lines, ts, 0, std::nullopt);
    out.from = page.lines.empty() ? *start : page.lines.front().cursor;
    out.next = page.next;
    out.head = *head;
    out.lines = static_cast<uint32_t>(page.lines.size());
    return out;
  };
  auto text = co_await blocking(deps.pool, std::move(work));
  if (!text) co_return error(std::move(text.error()));
  co_return std::move(*text);
}

}  // namespace zarv_daemon::agent
