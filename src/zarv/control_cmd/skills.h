#pragma once
// `zarv skills`: a person reviews the skills agents read for each port, and the notes agents
// propose for them: list, show (the waiting proposal beside the current notes), publish (the
// proposal as it is, or notes from a file), withdraw from agents, drop a proposal.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/env.h"
#include "base/error.h"
#include "proto/reply.h"
#include "proto/skills.h"
#include "zarv/client/target.h"

namespace zarv::control_cmd {

// Nothing when a person runs this, else why not: agents (no terminal, or $ZARV_AGENT set)
// propose notes; only a person publishes them.
zarv_base::Status person_reviews(bool stdin_is_terminal,
                                 const zarv_base::EnvGetter& env = zarv_base::process_env_getter());

// What `zarv skills` prints for the daemon's list.
std::string skills_text(const zarv_proto::Reply::Skills& list);
// What `zarv skills show PORT` prints: the skill, its current notes, then the waiting proposal
// and how to settle it.
std::string skill_text(const zarv_proto::skills::SkillDetail& skill);

boost::asio::awaitable<zarv_base::Result<uint8_t>> skills_list(client::Target target, bool json);
// `proposal_only`: the proposed notes alone, as they are (to edit and publish).
boost::asio::awaitable<zarv_base::Result<uint8_t>> skills_show(client::Target target, std::string port,
                                                               bool proposal_only, bool json);
// Publishes the notes of `notes_file` (`-`: standard input), else the waiting proposal as it
// is, else the saved notes again. The description is `description`, else the proposal's, else
// the saved one.
boost::asio::awaitable<zarv_base::Result<uint8_t>> skills_publish(client::Target target, std::string port,
                                                                  std::optional<std::string> notes_file,
                                                                  std::optional<std::string> description,
                                                                  boost::asio::thread_pool& blocking);
boost::asio::awaitable<zarv_base::Result<uint8_t>> skills_withdraw(client::Target target, std::string port);
boost::asio::awaitable<zarv_base::Result<uint8_t>> skills_drop(client::Target target, std::string port);

}  // namespace zarv::control_cmd
