/*
 * Answers one decoded request with one reply. request() first asks dispatch_refusal, then builds
 * the dependencies and joins small handler structs and lambdas into one visitor for agents or one
 * for people; std::visit picks the handler by the request's kind. Handlers take their fields out
 * of the request by moving, and many hold pointers or references to the caller, the host and the
 * dependencies. Those all live in request()'s coroutine frame, so a handler must finish before
 * that frame goes. An agent's reply passes through for_caller on the way out.
 */
#include "daemon/session/dispatch.h"

#include <unistd.h>

#include <algorithm>

#include "daemon/approvals/requests.h"
#include "daemon/edit/devices.h"
#include "daemon/edit/ports.h"
#include "daemon/edit/recent.h"
#include "daemon/edit/rules.h"
#include "daemon/reads/reads.h"
#include "daemon/remote_access/overview.h"
#include "daemon/remote_access/requests.h"
#include "daemon/session/control.h"
#include "daemon/session/deps.h"
#include "daemon/session/handlers.h"
#include "daemon/session/host.h"
#include "daemon/session/redact.h"
#include "daemon/session/skills.h"
#include "daemon/writes/agent_control.h"
#include "daemon/writes/write_road.h"

namespace zarv_daemon::session {

namespace asio = boost::asio;
using zarv_proto::Handler;
using zarv_proto::Reply;
using zarv_proto::Request;
using zarv_proto::RequestTraits;
using R = zarv_proto::Request;

namespace {

using zarv_proto::error;

asio::awaitable<Reply> ready(Reply r) { co_return r; }

// True when the dispatcher itself must answer kind T for this role. It is worked out at compile
// time from the same trait table that the run-time refusals read, so the two cannot disagree.
template <Role role, class T>
constexpr bool dispatched() {
  constexpr RequestTraits t = zarv_proto::request_traits<T>;
  return t.handler == Handler::Dispatcher && (role == Role::Agent ? t.agents_may() : t.humans_may());
}


// Kinds that never reach this set: dispatch_refusal answered them already.
template <Role role>
struct Elsewhere {
  // The constraint leaves out each kind the dispatcher owes this role an answer for. Such a kind
  // without a handler in the set therefore stops std::visit from compiling, instead of falling
  // through to this error at run time.
  template <class T>
    requires(!dispatched<role, T>())
  asio::awaitable<Reply> operator()(T&) const {
    return ready(error("handled by the session"));
  }
};

// exec, send and reset, for people and agents alike (the write road tells them apart).
struct Writes {
  txn::WriteDeps deps;
  // Points at the Caller in request()'s frame, as in the other handler structs here, so a set must
  // not outlive that call.
  const Caller* caller;
  txn::TicketNotice notice;
  // The three kinds are wrapped back into a Request because the write road takes the whole
  // variant. The principal and the agent flag come from the handshake's Caller, never from the
  // request's own fields.
  asio::awaitable<Reply> go(Request r) const {
    return txn::handle_write(std::move(r), deps, caller->principal, caller->agent(), notice);
  }
  asio::awaitable<Reply> operator()(R::Exec& r) const { return go(std::move(r)); }
  asio::awaitable<Reply> operator()(R::Send& r) const { return go(std::move(r)); }
  asio::awaitable<Reply> operator()(R::Reset& r) const { return go(std::move(r)); }
};

// The floor, secrets and the status of asked writes: agents only.
struct Controls {
  txn::WriteDeps deps;
  const Caller* caller;
  asio::awaitable<Reply> go(Request r) const { return txn::agent_control(std::move(r), deps, caller->principal); }
  asio::awaitable<Reply> operator()(R::RequestFloor& r) const { return go(std::move(r)); }
  asio::awaitable<Reply> operator()(R::ReleaseFloor& r) const { return go(std::move(r)); }
  asio::awaitable<Reply> operator()(R::RequestSecret& r) const { return go(std::move(r)); }
  asio::awaitable<Reply> operator()(R::TxnStatus& r) const { return go(std::move(r)); }
};

// Skills: agents read and propose; people also list, open, save and drop proposals.
struct SkillRequests {
  skill_requests::SkillDeps deps;
  const Caller* caller;
  asio::awaitable<Reply> operator()(R::ReadSkill& r) const { return skill_requests::read(deps, std::move(r.port)); }
  asio::awaitable<Reply> operator()(R::ProposeSkill& r) const {
    return skill_requests::propose(deps, caller->principal, std::move(r));
  }
};
// Kept apart from SkillRequests because that struct is in both handler sets, while this one is
// only in the people's.
struct SkillReviews {
  skill_requests::SkillDeps deps;
  const Caller* caller;
  asio::awaitable<Reply> operator()(R::Skills&) const { return skill_requests::list(deps); }
  asio::awaitable<Reply> operator()(R::GetSkill& r) const { return skill_requests::get(deps, std::move(r.port)); }
  asio::awaitable<Reply> operator()(R::SaveSkill& r) const {
    return skill_requests::save(deps, caller->principal, std::move(r));
  }
  asio::awaitable<Reply> operator()(R::DropProposal& r) const {
    return skill_requests::drop_proposal(deps, std::move(r.port));
  }
};

// Remote access, managed by a person at this machine (remote callers were refused already).
struct RemoteAccess {
  remote::RemoteDeps deps;
  DaemonHost* host;
  asio::awaitable<Reply> operator()(R::GetRemote&) const { return remote::get(deps); }
  asio::awaitable<Reply> operator()(R::SetRemote& r) const { return remote::set_fields(*host, deps, std::move(r.fields)); }
  asio::awaitable<Reply> operator()(R::SwitchRemote& r) const { return remote::switch_remote(deps, r.on); }
  asio::awaitable<Reply> operator()(R::CreateToken& r) const {
    return remote::create_token(deps, std::move(r.name), std::move(r.role), std::move(r.ports), r.expires_s);
  }
  asio::awaitable<Reply> operator()(R::GrantKey& r) const {
    return remote::grant(deps, std::move(r.name), std::move(r.role), std::move(r.ports), std::move(r.key));
  }
  asio::awaitable<Reply> operator()(R::RevokeAccess& r) const { return remote::revoke(deps, std::move(r.name)); }
  asio::awaitable<Reply> operator()(R::AddBenchMac& r) const {
    return remote::add_mac(deps, std::move(r.name), std::move(r.ssh));
  }
  asio::awaitable<Reply> operator()(R::RemoveBenchMac& r) const { return remote::remove_mac(deps, std::move(r.name)); }
};

// A person's answers to tickets.
struct Tickets {
  // Held as a shared pointer, so the approvals service stays alive as long as the handler set
  // does.
  approvals::Approvals::Shared approvals;
  const Caller* caller;
  asio::awaitable<Reply> operator()(R::Approvals&) const {
    return ready(approvals::tickets(approvals->list(), caller->ports));
  }
  asio::awaitable<Reply> operator()(R::Decide& r) const {
    return ready(approvals::decide(*approvals, r.ticket, r.decision, caller->principal));
  }
  asio::awaitable<Reply> operator()(R::SecretInput& r) const {
    return ready(approvals::secret_input(*approvals, r.ticket, r.data, caller->principal));
  }
};

Reply status(const daemon::Daemon& d, const Caller& caller) {
  Reply::Status s;
  // This is the version the connection was welcomed with, so the reply agrees with what the client
  // was told at its handshake.
  s.version = caller.version;
  s.pid = static_cast<uint32_t>(::getpid());
  s.started = d.started();
  s.ports = d.port_count();
  return s;
}

// Takes the shared pointer by value: the coroutine's frame then keeps the daemon alive while the
// reload is awaited.
asio::awaitable<Reply> reload(daemon::Daemon::Shared d) {
  auto r = co_await d->reload();
  if (!r) co_return error(std::move(r.error()));
  co_return Reply::Ok{};
}

}  // namespace

// The order decides which text a caller sees when several checks apply. An agent asking for a kind
// closed to agents gets the first text even if the kind is also local-only and the agent is
// remote. A person at the machine passes the local-only check, while the same person over a remote
// link is stopped there.
std::optional<std::string> refusal(const RequestTraits& kind, const Caller& caller) {
  if (caller.agent() && !kind.agents_may()) return std::string("not available on the agent socket — that's for the human");
  if (kind.local_only && caller.remote) return std::string("remote access is managed at the machine itself");
  if (kind.handler == Handler::Handshake) return std::string("already said hello");
  if (!caller.agent() && !kind.humans_may()) return std::string("that's for agents; humans have the keyboard");
  return std::nullopt;
}

std::optional<std::string> dispatch_refusal(const RequestTraits& kind, const Caller& caller) {
  // The general refusal goes first, so a caller who may not ask for a session kind at all is told
  // that, rather than that the session handles it.
  if (auto r = refusal(kind, caller)) return r;
  if (kind.handler == Handler::Session) return std::string("handled by the session");
  return std::nullopt;
}

asio::awaitable<Reply> request(Request req, daemon::Daemon::Shared daemon, Caller caller,
                               std::shared_ptr<actor::Clock> clock, txn::TicketNotice notice) {
  // Must stay ahead of everything else: the handlers below do not check the caller's role or the
  // local-only rule again, and Elsewhere counts on its kinds having been answered here.
  if (auto r = dispatch_refusal(zarv_proto::traits_of(req), caller)) co_return error(std::move(*r));

  // Lives in this frame because the setup, rules and remote handlers use it by reference until
  // their reply is ready.
  DaemonHost host(daemon);
  auto ports = [&](R::Ports&) { return ready(Reply::Ports{daemon->ports()}); };
  auto status_of = [&](R::Status&) { return ready(status(*daemon, caller)); };
  // An agent's patterns see the lines as masked for it; a person's see them as recorded.
  RedactLists masking = caller.agent() ? redact_lists(*daemon) : RedactLists{};
  // The masks for pattern matching and the masking of the final reply come from the same lists,
  // read once. Reading them again for the reply could let a rule change in between make the two
  // differ.
  agent::Masks masks{masking.port, masking.all};
  agent::ReadDeps reads = read_deps(*daemon);
  // The caller's clock replaces the daemon's for the reads only; write_deps below still takes the
  // daemon's own.
  reads.clock = clock ? std::move(clock) : daemon->clock();
  auto tail = [&](R::Tail& r) { return agent::tail(std::move(r), reads); };
  auto read = [&](R::Read& r) { return agent::read(std::move(r), reads); };
  auto search = [&](R::Search& r) { return agent::search(std::move(r), reads, masks); };
  auto wait = [&](R::Wait& r) { return agent::wait(std::move(r), reads, masks); };
  auto timeline = [&](R::Timeline& r) { return agent::timeline(std::move(r), reads, masks); };
  Writes writes{write_deps(*daemon), &caller, std::move(notice)};
  skill_requests::SkillDeps skills = skill_deps(daemon);

  if (caller.agent()) {
    // The lambdas and structs become one overload set, in which the exact kind wins over the
    // Elsewhere template. Kinds meant for people, such as Decide or SetPort, have no handler here,
    // so they could only reach Elsewhere.
    auto agents = overloaded{
        ports,
        status_of,
        tail, read, search, wait, timeline,
        writes,
        Controls{writes.deps, &caller},
        [&](R::Who& r) { return ready(who(*daemon, *daemon, r.port)); },
        SkillRequests{skills, &caller},
        Elsewhere<Role::Agent>{},
    };
    // std::visit needs the same return type from each handler, hence the awaitable even for
    // replies that are ready at once. A handler that is a coroutine runs its body only at the
    // co_await, so `agents` and `req` must still exist then; `req` may have been emptied by moves
    // and is not read again.
    auto call = std::visit(agents, req.value);
    Reply reply = co_await std::move(call);
    // Applies to whatever the handler returned, errors included. An agent's reply must not leave
    // by a path that skips this.
    co_return for_caller(caller, std::move(reply), masking);
  }

  // Shares the read and write handlers with the agents' set and adds tickets, setup, rules, port
  // control and remote access; Controls is left out. A `recent` request is capped here: one for
  // 2000 entries is passed on as 500, one for 20 stays 20.
  auto people = overloaded{
      ports,
      status_of,
      tail, read, search, wait, timeline,
      writes,
      Tickets{daemon->approvals(), &caller},
      [&](R::Reload&) { return reload(daemon); },
      [&](R::Devices& r) { return setup::devices(host, r.holders); },
      [&](R::GetConfig&) { return ready(setup::get_config(host)); },
      [&](R::SetPort& r) {
        return setup::set_port(host, std::move(r.name), std::move(r.previous), std::move(r.bind), std::move(r.fields));
      },
      [&](R::RemovePort& r) { return setup::remove_port(host, std::move(r.name)); },
      [&](R::Recent& r) { return ready(setup::recent(host, std::min(r.limit, RECENT_LIMIT), r.agents_only)); },
      [&](R::GetPolicy&) { return ready(rules::get_policy(host)); },
      [&](R::SetPolicy& r) { return rules::set_policy(host, std::move(r.port), std::move(r.policy)); },
      [&](R::SetAgent& r) { return rules::set_agent(host, std::move(r.name), std::move(r.trust), std::move(r.ports)); },
      [&](R::TestPolicy& r) {
        return ready(rules::test_policy(host, r.port, r.agent, r.kind, r.command, r.context));
      },
      port_control(*daemon),
      SkillRequests{skills, &caller},
      SkillReviews{skills, &caller},
      RemoteAccess{remote_deps(*daemon), &host},
      Elsewhere<Role::Human>{},
  };
  // The same lifetime rule as for agents holds: `people`, `host` and `req` stay in this frame
  // until the awaited handler has finished.
  auto call = std::visit(people, req.value);
  co_return co_await std::move(call);
}

}  // namespace zarv_daemon::session
