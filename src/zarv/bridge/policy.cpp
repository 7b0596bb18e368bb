/*
 * Decides what a remote caller may ask of the daemon and what it may see of the answers. A
 * `Policy` is built once from the host, the optional grant name, the role and the ports, and turns
 * the last two into a confinement. Requests go through `check`, which stamps the principal on a
 * hello and leaves the rest to the confinement; frames coming back go through
 * `filter_daemon_frame` under the same rules.
 */
#include "zarv/bridge/policy.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "proto/message_frame.h"
#include "proto/reply.h"

namespace zarv::bridge {

using zarv_proto::Reply;
using zarv_proto::Request;

std::expected<Role, std::string> parse_role(std::string_view text) {
  if (text == "human" || text == "owner") return Role::Human;
  if (text == "viewer") return Role::Viewer;
  if (text == "agent") return Role::Agent;
  return std::unexpected(std::string("role must be human, viewer, or agent"));
}

// Grants are matched on this text, so a caller that asked for "owner" is looked up as "human".
std::string_view role_name(Role role) {
  switch (role) {
    case Role::Human: return "human";
    case Role::Viewer: return "viewer";
    case Role::Agent: return "agent";
  }
  return "human";
}

// "  host1 52100 22" gives "host1": leading white space is dropped and the ports are left out.
std::string host_from(const std::optional<std::string>& ssh_client) {
  if (!ssh_client || !zarv_base::is_valid_utf8(*ssh_client)) return "local";
  std::string_view rest = zarv_base::trim_start(*ssh_client);
  if (rest.empty()) return "local";
  // The word ends at the first white space character.
  size_t pos = 0;
  while (pos < rest.size()) {
    // `decode_one` moves `pos` past the character, so its start is kept to cut the word before the
    // white space.
    size_t at = pos;
    auto c = zarv_base::decode_one(rest, pos);
    if (c && zarv_base::is_white_space(*c)) return std::string(rest.substr(0, at));
  }
  return std::string(rest);
}

namespace {

zarv_proto::access::Role confined_role(Role role) {
  switch (role) {
    case Role::Human: return zarv_proto::access::Role::Person;
    case Role::Viewer: return zarv_proto::access::Role::Viewer;
    case Role::Agent: return zarv_proto::access::Role::Agent;
  }
  return zarv_proto::access::Role::Viewer;
}

}  // namespace

Policy::Policy(std::string host, std::optional<std::string> name, Role role,
               std::optional<std::vector<std::string>> ports)
    : host(std::move(host)),
      name(std::move(name)),
      role(role),
      confinement(zarv_proto::access::FrontEnd::Bridge, confined_role(role), false, std::move(ports)) {}

std::string Policy::principal(std::string_view label) const {
  std::string_view who = name ? std::string_view(*name) : label;
  switch (role) {
    case Role::Human: return fmt::format("{}@{}", who, host);
    case Role::Viewer: return fmt::format("{}@{} (viewer)", who, host);
    case Role::Agent: return fmt::format("{}@{}@ssh", who, host);
  }
  return {};
}

// A hello is rewritten, not judged: the daemon gets the principal in place of the client's own
// label.
std::expected<Request, std::string> Policy::check(Request request) const {
  if (auto* hello = std::get_if<Request::Hello>(&request.value)) {
    hello->client = principal(hello->client);
    return request;
  }
  return confinement.admit(std::move(request));
}

std::optional<zarv_proto::Frame> filter_daemon_frame(zarv_proto::Frame frame,
                                                     const zarv_proto::access::Confinement& confinement) {
  if (!confinement.confined()) return frame;
  if (frame.is_data()) {
    if (!confinement.attached()) return std::nullopt;
    return frame;
  }
  // A reply that cannot be read cannot be trimmed either, so it is dropped.
  auto read = zarv_proto::reply_of(frame);
  if (!read) return std::nullopt;
  auto kept = confinement.trim(std::move(*read));
  if (!kept) return std::nullopt;
  std::string body = kept->to_json();
  // The kind byte counts towards a frame's length, so a body of exactly MAX_FRAME bytes is already
  // one too long, and writing it would end the output.
  if (body.size() >= zarv_proto::MAX_FRAME) return std::nullopt;
  return zarv_proto::Frame{zarv_proto::Frame::Json{std::move(body)}};
}

}  // namespace zarv::bridge
