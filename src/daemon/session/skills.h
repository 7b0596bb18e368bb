#pragma once
// The six skill requests: agents read a port's skill and propose notes for it; the person
// lists skills, opens one, saves (publishing or taking it from agents) and drops a proposal.
// Skill files, learning and publishing run on the blocking pool.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "daemon/core/port_lookup.h"
#include "daemon/skills/skills.h"
#include "proto/reply.h"
#include "proto/request.h"
#include "rt/broadcast.h"

namespace boost::asio {
class thread_pool;
}

namespace zarv_daemon::session::skill_requests {

inline constexpr size_t NOTES_MAX = 65536;

// What the skill requests use of the daemon. The skills service is shared with the work on
// the blocking pool, which runs to its end even when the request is dropped; the rest is used
// on the io thread while the caller keeps the daemon alive.
struct SkillDeps {
  std::shared_ptr<skills::Skills> skills;
  daemon::PortLookup& ports;  // the journal of a port
  boost::asio::thread_pool& pool;
  zarv_rt::Broadcast<zarv_proto::Reply>::Sender& events;
  std::function<config::Config()> config;  // a copy of the configuration in force at each call
  std::function<bool()> frozen;            // whether every port is frozen now
};

boost::asio::awaitable<zarv_proto::Reply> list(SkillDeps deps);
boost::asio::awaitable<zarv_proto::Reply> get(SkillDeps deps, std::string port);
boost::asio::awaitable<zarv_proto::Reply> read(SkillDeps deps, std::string port);
boost::asio::awaitable<zarv_proto::Reply> save(SkillDeps deps, std::string principal,
                                               zarv_proto::Request::SaveSkill r);
boost::asio::awaitable<zarv_proto::Reply> drop_proposal(SkillDeps deps, std::string port);
boost::asio::awaitable<zarv_proto::Reply> propose(SkillDeps deps, std::string principal,
                                                  zarv_proto::Request::ProposeSkill r);

}  // namespace zarv_daemon::session::skill_requests
