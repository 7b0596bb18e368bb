/*
 * Paces and builds progress notifications: `run_with_progress` awaits the ticker, wraps the
 * elapsed count with `progress_params` and passes it to the notifier, whose false ends the loop.
 */
#include "mcp/progress.h"

#include <limits>


#include "base/fmt.h"

namespace zarv_mcp {

namespace asio = boost::asio;
namespace json = zarv_proto::json;

Ticker every_five_seconds(std::shared_ptr<zarv_rt::Clock> clock) {
  return [clock = std::move(clock)]() -> asio::awaitable<void> { co_await clock->sleep_for(std::chrono::seconds(5)); };
}

std::optional<json::Value> progress_token(const json::Value* meta) {
  if (!meta) return std::nullopt;
  const json::Value* token = meta->get("progressToken");
  if (!token) return std::nullopt;
  if (token->is_string() || token->as_i64()) return *token;
  // Unsigned values count only up to 9223372036854775807; one more and there is no token.
  if (const uint64_t* n = token->as_u64(); n && *n <= uint64_t(std::numeric_limits<int64_t>::max())) return *token;
  return std::nullopt;
}

json::Value progress_params(const json::Value& token, uint32_t seconds) {
  return json::Value(json::Object{{"progressToken", token},
                                  {"progress", json::Value(seconds)},
                                  {"message", json::Value(fmt::format("waiting {}s", seconds))}});
}

asio::awaitable<void> run_with_progress(std::optional<json::Value> token, Notifier notify, Ticker tick) {
  if (!token) co_return;
  uint32_t seconds = 0;
  for (;;) {
    co_await tick();
    // Counts ticks, not measured time: the third tick reports 15 whatever the ticker's real pace.
    // As the wait comes first, a call that ends before the first tick sends nothing.
    seconds += 5;
    if (!notify(progress_params(*token, seconds))) co_return;
  }
}

}  // namespace zarv_mcp
