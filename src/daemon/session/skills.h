#pragma once
// The six skill requests: agents read a port's skill and propose notes for it; the person
// lists skills, opens one, saves (publishing or taking it from agents) and drops a proposal.
// Skill files, learning and publishing run on the blocking pool.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/daemon.h"
#include "proto/reply.h"
#include "proto/request.h"

namespace zarv_daemon::session::skill_requests {

inline constexpr size_t NOTES_MAX = 65536;

boost::asio::awaitable<zarv_proto::Reply> list(daemon::Daemon::Shared d);
boost::asio::awaitable<zarv_proto::Reply> get(daemon::Daemon::Shared d, std::string port);
boost::asio::awaitable<zarv_proto::Reply> read(daemon::Daemon::Shared d, std::string port);
boost::asio::awaitable<zarv_proto::Reply> save(daemon::Daemon::Shared d, std::string principal,
                                               zarv_proto::Request::SaveSkill r);
boost::asio::awaitable<zarv_proto::Reply> drop_proposal(daemon::Daemon::Shared d, std::string port);
boost::asio::awaitable<zarv_proto::Reply> propose(daemon::Daemon::Shared d, std::string principal,
                                                  zarv_proto::Request::ProposeSkill r);

}  // namespace zarv_daemon::session::skill_requests
