// `tail`: the newest lines of a port's recording that fit the budget.
#include <algorithm>
#include <optional>

#include "daemon/reads/blocking.h"
#include "daemon/reads/limits.h"
#include "daemon/reads/lines.h"
#include "daemon/reads/reads.h"
#include "text/line.h"
#include "store/live_tail.h"

namespace zarv_daemon::agent {

using zarv_proto::Reply;

namespace {

// The newest lines from memory, for a port whose output runs ahead of its recording (the disk
// is full, the files cannot be written): what it printed meanwhile is held nowhere else.
// Nothing when memory does not hold the bytes up to `head`.
std::optional<std::vector<zarv_text::Line>> lines_in_memory(const zarv_store::LiveTail& tail, uint64_t head,
                                                            uint32_t lines) {
  const uint64_t low = std::max(tail.low(), head >= TAIL_WINDOW ? head - TAIL_WINDOW : 0);
  std::string bytes;
  for (uint64_t at = low; at < head;) {
    auto slice = tail.read(at, head, head - at);
    if (!slice || slice->start != at || slice->bytes.empty()) return std::nullopt;
    bytes.append(slice->bytes);
    at += slice->bytes.size();
  }
  // Where the last `lines` lines begin, a final newline ending the last of them.
  size_t start = 0;
  uint32_t seen = 0;
  for (size_t i = bytes.size(); i-- > 0 && lines > 0;) {
    if (bytes[i] != '\n' || i + 1 == bytes.size()) continue;
    if (++seen == lines) {
      start = i + 1;
      break;
    }
  }
  std::vector<zarv_text::Line> out;
  if (lines == 0) return out;
  zarv_text::LineShaper shaper(low + start);
  shaper.push(std::string_view(bytes).substr(start), {}, out);
  shaper.finish({}, out);
  return out;
}

}  // namespace

boost::asio::awaitable<Reply> tail(zarv_proto::Request::Tail req, ReadDeps deps) {
  auto found = deps.ports.resolve(req.port, false);
  if (!found) co_return error(std::move(found.error()));
  daemon::PortHandle port = std::move(found->handle);
  Reply::Text out;
  out.port = port.name;
  out.state = port.status.borrow().state;

  auto work = [dir = port.dir, lines = std::min(req.lines, TAIL_LINES_MAX), budget = text_budget(req.max_bytes),
               ts = req.ts, out, tail = port.tail, live = port.status.borrow().head]() mutable
      -> zarv_base::Result<Reply::Text> {
    zarv_store::LogReader reader(dir);
    auto head = reader.head();
    std::optional<std::vector<zarv_text::Line>> all;
    if (tail && live > (head ? *head : 0)) {
      if ((all = lines_in_memory(*tail, live, lines))) head = live;
    }
    if (!head) return zarv_base::fail(head.error());
    if (!all) {
      auto start = reader.tail_lines(lines);
      if (!start) return zarv_base::fail(start.error());
      auto read = zarv_text::lines(reader, window_start(*start, *head, TAIL_WINDOW), *head);
      if (!read) return zarv_base::fail(read.error());
      all = std::move(*read);
    }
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
