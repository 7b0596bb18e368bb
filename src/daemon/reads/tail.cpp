// `tail`: the newest lines of a port's recording that fit the budget.
#include "daemon/reads/blocking.h"
#include "daemon/reads/limits.h"
#include "daemon/reads/lines.h"
#include "daemon/reads/reads.h"
#include "text/line.h"

namespace zarv_daemon::agent {

using zarv_proto::Reply;

boost::asio::awaitable<Reply> tail(zarv_proto::Request::Tail req, ReadDeps deps) {
  auto found = deps.ports.resolve(req.port, false);
  if (!found) co_return error(std::move(found.error()));
  daemon::PortHandle port = std::move(found->handle);
  Reply::Text out;
  out.port = port.name;
  out.state = port.status.borrow().state;

  auto work = [dir = port.dir, lines = std::min(req.lines, TAIL_LINES_MAX), budget = text_budget(req.max_bytes),
               ts = req.ts, out]() mutable -> zarv_base::Result<Reply::Text> {
    zarv_store::LogReader reader(dir);
    auto head = reader.head();
    if (!head) return zarv_base::fail(head.error());
    auto start = reader.tail_lines(lines);
    if (!start) return zarv_base::fail(start.error());
    auto all = zarv_text::lines(reader, window_start(*start, *head, TAIL_WINDOW), *head);
    if (!all) return zarv_base::fail(all.error());
    auto [kept, omitted] = zarv_text::keep_newest(std::move(*all), budget);
    out.text = zarv_text::render(kept, ts, 0, omitted);
    out.from = kept.empty() ? *head : kept.front().cursor;
    out.next = *head;
    out.head = *head;
    out.lines = static_cast<uint32_t>(kept.size());
    if (omitted) out.omitted = to_omitted(*omitted);
    return out;
  };
  auto text = co_await blocking(deps.pool, std::move(work));
  if (!text) co_return error(std::move(text.error()));
  co_return std::move(*text);
}

}  // namespace zarv_daemon::agent
