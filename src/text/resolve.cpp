/*
 * Turns a position in a recording (a cursor, a line count, an end or an age) into a byte cursor.
 * Both functions take the head from the end of the last segment and use 0 for an empty recording.
 * Reader errors are passed on to the caller.
 */
#include "text/resolve.h"

#include <algorithm>

#include "store/port_log.h"

namespace zarv_text {

using zarv_base::fail;

zarv_base::Result<uint64_t> resolve(const zarv_store::LogReader& reader, const zarv_proto::Since& since) {
  return resolve(reader, since, zarv_store::now_ns());
}

zarv_base::Result<uint64_t> resolve(const zarv_store::LogReader& reader, const zarv_proto::Since& since,
                                    int64_t now) {
  auto segs = reader.segments();
  if (!segs) return fail(segs.error());
  uint64_t head = segs->empty() ? 0 : segs->back().end();
  uint64_t oldest = segs->empty() ? 0 : segs->front().start;
  using S = zarv_proto::Since;
  return std::visit(
      [&](const auto& v) -> zarv_base::Result<uint64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, S::Cursor>) {
          return std::clamp(v.value, oldest, head);
        } else if constexpr (std::is_same_v<T, S::TailLines>) {
          auto c = reader.tail_lines(v.value);
          if (!c) return fail(c.error());
          // If the recording grows after the segments were listed, this keeps the result within
          // the head taken above.
          return std::min(head, *c);
        } else if constexpr (std::is_same_v<T, S::Head>) {
          return head;
        } else if constexpr (std::is_same_v<T, S::Start>) {
          return oldest;
        } else {
          constexpr uint64_t NS_PER_MS = 1'000'000;
          // Ages too large for signed nanoseconds saturate instead of wrapping; 5,000 ms gives
          // 5,000,000,000 ns.
          int64_t ago = v.value > static_cast<uint64_t>(INT64_MAX) / NS_PER_MS
                            ? INT64_MAX
                            : static_cast<int64_t>(v.value * NS_PER_MS);
          int64_t t;
          // Subtracting from a negative now can underflow; the earliest time then stands in.
          if (__builtin_sub_overflow(now, ago, &t)) t = INT64_MIN;
          return reader.cursor_at(t);
        }
      },
      since.value);
}

zarv_base::Result<uint64_t> unfinished_line_start(const zarv_store::LogReader& reader) {
  auto segs = reader.segments();
  if (!segs) return fail(segs.error());
  uint64_t head = segs->empty() ? 0 : segs->back().end();
  // Returning here keeps head - 1 from wrapping around.
  if (head == 0) return head;
  auto last = reader.read(head - 1, 1);
  if (!last) return fail(last.error());
  // The start is compared too, so that a newline read from another position does not count as the
  // last byte.
  if (last->start == head - 1 && last->bytes == "\n") return head;
  // The last line, unfinished as it is.
  auto from = reader.tail_lines(1);
  if (!from) return fail(from.error());
  return std::min(head, *from);
}

}  // namespace zarv_text
