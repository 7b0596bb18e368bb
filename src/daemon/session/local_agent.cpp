#include "daemon/session/local_agent.h"

#include <unistd.h>

#include "daemon/session/dispatch.h"
#include "daemon/session/rules.h"
#include "proto/frame.h"
#include "proto/request_traits.h"

namespace zarv_daemon::session {

using zarv_proto::Reply;
using zarv_proto::Request;

namespace {
// The peer is this very process, as the socket's credentials would have said.
std::optional<int> own_pid() { return static_cast<int>(::getpid()); }
}  // namespace

LocalAgent::LocalAgent(daemon::Daemon::Shared daemon, std::string_view client)
    : daemon_(std::move(daemon)),
      hello_refused_(hello_refusal(Role::Agent, PROTOCOL, client, own_pid())),
      caller_(caller_for(Role::Agent, client, own_pid())) {}

boost::asio::awaitable<LocalAnswer> LocalAgent::call(Request request) const {
  std::string json = request.to_json();
  if (json.size() >= zarv_proto::MAX_FRAME) {
    // Refused before any connection, in the frame writer's words.
    if (auto frame = zarv_proto::encode_json_frame(json); !frame) co_return std::unexpected(frame.error().display());
  }
  if (hello_refused_) co_return std::unexpected(*hello_refused_);
  auto decoded = Request::from_json(json);
  if (!decoded) co_return Reply(Reply::Error{decoded.error().text()});
  if (daemon_->approvals()->is_revoked(caller_.principal)) co_return std::unexpected(std::string(CONNECTION_CLOSED));
  if (auto refused = refusal(zarv_proto::traits_of(*decoded), caller_)) co_return Reply(Reply::Error{std::move(*refused)});
  // (The call made apart from co_await: g++ 12 destroys temporaries of such an expression twice.)
  auto answer = session::request(std::move(*decoded), daemon_, caller_);
  co_return co_await std::move(answer);
}

}  // namespace zarv_daemon::session
