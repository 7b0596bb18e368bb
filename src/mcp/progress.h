#pragma once
// Signs of life for long tool calls: while a call runs, a progress notification every 5
// seconds for a client that asked for them (a progress token in the request's _meta).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/json.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace zarv_mcp {

// Waits until the next notification is due. Production ticks every 5 s of the given clock (the
// daemon's, for its /mcp); tests tick at will.
using Ticker = std::function<boost::asio::awaitable<void>()>;
Ticker every_five_seconds(std::shared_ptr<zarv_rt::Clock> clock = zarv_rt::steady_clock());

// Sends one notification's params; false when the client connection is gone.
using Notifier = std::function<bool(zarv_proto::json::Value params)>;

// The token of "_meta": an integer within the signed 64-bit range or a string, kept as given.
// Anything else (and no _meta) means none.
std::optional<zarv_proto::json::Value> progress_token(const zarv_proto::json::Value* meta);

// The notifications' params: {"progressToken": token, "progress": seconds, "message": "waiting Ns"}.
zarv_proto::json::Value progress_params(const zarv_proto::json::Value& token, uint32_t seconds);

// The task: nothing without a token; else tick, add 5, notify, until a notification fails.
boost::asio::awaitable<void> run_with_progress(std::optional<zarv_proto::json::Value> token, Notifier notify,
                                               Ticker tick);

// Holds the progress task of one call; dropping it aborts the task.
class AbortProgress {
 public:
  AbortProgress() = default;
  explicit AbortProgress(zarv_rt::TaskHandle h) : task_(std::move(h)) {}
  AbortProgress(AbortProgress&&) noexcept = default;
  AbortProgress& operator=(AbortProgress&&) noexcept = default;
  ~AbortProgress() { task_.abort(); }

 private:
  zarv_rt::TaskHandle task_;
};

}  // namespace zarv_mcp
