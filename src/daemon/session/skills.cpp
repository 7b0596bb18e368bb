/*
 * Answers requests about ports' skills by splitting each into work objects for the blocking pool
 * and a coroutine that awaits them. A work object owns a config copy or ready-made values plus a
 * share of the skills service, so it needs nothing from the coroutine once started. The coroutines
 * keep to themselves what belongs on the io thread: reading the configuration and the frozen flag,
 * journalling and sending events. Requests that change skill files first take the service's save
 * lock; listing, opening and reading go without it.
 */
#include "daemon/session/skills.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "daemon/skills/summary.h"
#include "policy/policy.h"
#include "rt/blocking.h"
#include "skills/console_skill.h"
#include "skills/files.h"
#include "skills/render.h"

namespace zarv_daemon::session::skill_requests {

namespace asio = boost::asio;
using zarv_proto::Reply;
using namespace zarv_daemon::skills;

namespace {

using zarv_proto::error;

// NOTES_MAX / 1024 is 65536 / 1024, so the message says 64 KiB; notes of exactly 65536 bytes still
// pass the callers' checks.
std::string notes_too_long() { return fmt::format("the notes are longer than {} KiB", NOTES_MAX / 1024); }

// Records a "skill" event in the port's journal; a port without an actor records nothing.
void journal(daemon::PortLookup& ports, std::string_view port, std::string text) {
  for (auto& h : ports.handles())
    if (h.name == port) {
      // Moving the text inside the loop is sound because the return follows at once: no later
      // handle can see the emptied string.
      h.tx.send(actor::ActorMsg::Event{"skill", std::move(text)});
      return;
    }
}

// Learning never fails a request: a pass that dies gives fresh facts.
learn::Facts learn_now(Skills& skills, const config::Config& config, const std::string& port) {
  // The rate lookup sits inside the try as well, so an exception from either call ends in default
  // facts.
  try {
    return skills.learn(port, learn_rate(config, port));
  } catch (...) {
    return learn::Facts{};
  }
}

struct ListWork {
  std::shared_ptr<Skills> service;
  config::Config config;
  Reply operator()() const {
    Skills& skills = *service;
    auto targets = skills.targets();
    Reply::Skills out;
    for (const std::string& port : ports(skills, config)) {
      learn::Facts facts = learn_now(skills, config, port);
      out.skills.push_back(info(skills, config, port, facts, targets));
    }
    for (const Target& t : targets) out.agents.push_back(t.name);
    out.console = std::string(CONSOLE_SKILL);
    return out;
  }
};

struct GetWork {
  std::shared_ptr<Skills> service;
  config::Config config;
  std::string port;
  bool drop = false;  // remove the proposal first
  Reply operator()() const {
    Skills& skills = *service;
    // known() gives the reason to refuse a port, or nothing. It has to come before the removal
    // below, so that a refused name never leads to a deleted file.
    if (auto why = known(skills, config, port)) return error(std::move(*why));
    if (drop) remove_file(skills.dir(port) / PROPOSAL_FILE);
    learn::Facts facts = learn_now(skills, config, port);
    return Reply::Skill{detail(skills, config, port, facts)};
  }
};

// Picks one of three texts. A published skill with a readable file is served from that file;
// otherwise a version other than 0 gives the "took away" note, and version 0, meaning no publish
// was ever recorded, gives a fresh draft.
struct ReadWork {
  std::shared_ptr<Skills> service;
  config::Config config;
  std::string port;
  Reply operator()() const {
    Skills& skills = *service;
    if (auto why = known(skills, config, port)) return error(std::move(*why));
    Saved saved = skills.saved(port);
    auto stored = read_text(skills.dir(port) / SKILL_FILE);
    std::string text;
    if (stored && saved.published) {
      text = std::string(strip_frontmatter(*stored));
    } else if (saved.version != 0) {
      text = fmt::format(
          "The person took {}'s skill away from agents. Work from the console itself (`tail`, `search`).\n", port);
    } else {
      learn::Facts facts = learn_now(skills, config, port);
      Seen seen{read_commands(skills.recording(port)), static_cast<int64_t>(now_ms() / 1000)};
      std::string draft = compose(config, port, facts, std::nullopt, "", seen);
      text = fmt::format(
          "_A draft from {}'s history: nobody has reviewed it yet. What you learn can go in `propose_skill`._\n\n{}",
          port, strip_frontmatter(draft));
    }
    // All three texts leave through this one redact() call; a new branch should set text and fall
    // through to here, not return by itself.
    return Reply::SkillText{port, redact(config, port, std::move(text))};
  }
};

// The save up to the skill files; what comes after (journal, publishing, the reply) needs the
// io thread between its blocking parts.
struct Saving {
  // When set, the save was refused or failed, and save() answers with it without using the other
  // fields.
  std::optional<std::string> error;
  learn::Facts facts;
  uint32_t version = 0;

  static Saving refused(std::string why) {
    Saving s;
    s.error = std::move(why);
    return s;
  }
};

struct SaveWork {
  std::shared_ptr<Skills> service;
  config::Config config;
  std::string principal;
  zarv_proto::Request::SaveSkill r;

  // Everything that can refuse the request is checked before the first directory or file is
  // written, so a refused save leaves the skill as it was.
  Saving operator()() const {
    Skills& skills = *service;
    const std::string& port = r.port;
    if (auto why = known(skills, config, port)) return Saving::refused(std::move(*why));
    auto description = clean_description(r.description);
    if (!description) return Saving::refused(std::move(description.error()));
    // Measured before trimming: 65536 bytes of notes plus a final newline are refused, though the
    // trimmed text would fit.
    if (r.notes.size() > NOTES_MAX) return Saving::refused(notes_too_long());
    std::string name = skill_name(port);
    if (r.publish)
      for (const std::string& other : published_others(skills, port))
        if (skill_name(other) == name)
          return Saving::refused(fmt::format("cannot publish `{}`: its skill name `{}` collides with already-published port `{}`",
                                             port, name, other));
    std::string notes(zarv_base::trim(r.notes));
    Saving out;
    out.facts = learn_now(skills, config, port);
    Saved saved = skills.saved(port);
    auto failed = [&](std::string why) {
      out.error = fmt::format("saving {}'s skill: {}", port, why);
      return out;
    };
    fs_path dir = skills.dir(port);
    if (auto s = create_dir(dir); !s) return failed(s.error().display());
    saved.description = *description;
    saved.notes = notes;
    saved.published = r.publish;
    // Without publish, the version, the skill file and the history stay untouched. A skill at
    // version 2 saved that way remains at 2 with published false, which ReadWork answers with the
    // "took away" note.
    if (r.publish) {
      Seen seen{read_commands(skills.recording(port)), static_cast<int64_t>(now_ms() / 1000)};
      std::string text = compose(config, port, out.facts, *description, notes, seen);
      // Checked before adding because the counter would wrap from 4294967295 to 0, which ReadWork
      // takes for a skill never published.
      if (saved.version == UINT32_MAX) return failed("skill version overflow");
      saved.version += 1;
      if (auto s = write_atomic(dir / SKILL_FILE, text); !s) return failed(s.error().display());
      saved.published_ms = now_ms();
      saved.digest = out.facts.digest();
      if (auto s = append_history(dir, Version{saved.version, now_ms(), principal, *description, notes}); !s)
        return failed(s.error().display());
    }
    // Written after the skill file and the history: if one of those fails, the record keeps its
    // old version, say 4, and the next try makes 5 again.
    if (auto s = write_atomic(dir / SAVED_FILE, saved.to_json_pretty()); !s) return failed(s.error().display());
    // A proposal goes once its trimmed notes equal the saved ones, published or not; one with
    // other notes stays for the person to look at.
    if (auto p = skills.proposal(port); p && zarv_base::trim(p->notes) == notes) remove_file(dir / PROPOSAL_FILE);
    out.version = saved.version;
    return out;
  }

  using fs_path = std::filesystem::path;

  // The other port directories of the skills root whose skill is published.
  static std::vector<std::string> published_others(const Skills& skills, const std::string& port) {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(skills.root(), ec);
    // A skills root that cannot be opened counts as having no published skills, so it does not
    // block a publish.
    if (ec) return out;
    // increment() resets ec, so an entry whose status could not be read is skipped without ending
    // the walk.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = zarv_base::lossy_utf8(it->path().filename().native());
      if (name == port || !config::valid_name(name)) continue;
      // symlink_status() does not follow links, so a link to a directory is passed over.
      auto status = it->symlink_status(ec);
      if (ec || !std::filesystem::is_directory(status)) continue;
      if (skills.saved(name).published) out.push_back(std::move(name));
    }
    return out;
  }
};

// Runs after a save of either kind, since taking a skill away must reach the agents too. It reuses
// the facts learned by SaveWork.
struct PublishWork {
  std::shared_ptr<Skills> service;
  config::Config config;
  std::string port;
  learn::Facts facts;
  Reply operator()() const {
    service->sync_agents(config);
    return Reply::Skill{detail(*service, config, port, facts)};
  }
};

struct KnownWork {
  std::shared_ptr<Skills> service;
  config::Config config;
  std::string port;
  std::optional<std::string> operator()() const { return known(*service, config, port); }
};

struct ProposeWork {
  std::shared_ptr<Skills> service;
  std::string port;
  Proposal proposal;
  std::optional<std::string> operator()() const {
    auto dir = service->dir(port);
    auto s = create_dir(dir);
    // Runs only if the directory was made, so the single test below reports whichever step failed.
    // The fixed file name means a port holds one proposal, and a newer one replaces it.
    if (s) s = write_atomic(dir / PROPOSAL_FILE, proposal.to_json_pretty());
    if (!s) return fmt::format("keeping the suggestion: {}", s.error().display());
    return std::nullopt;
  }
};

}  // namespace

asio::awaitable<Reply> list(SkillDeps deps) {
  ListWork work{deps.skills, deps.config()};
  Reply reply = co_await zarv_rt::run_blocking(deps.pool, std::move(work));
  co_return reply;
}

asio::awaitable<Reply> get(SkillDeps deps, std::string port) {
  GetWork work{deps.skills, deps.config(), std::move(port)};
  Reply reply = co_await zarv_rt::run_blocking(deps.pool, std::move(work));
  co_return reply;
}

asio::awaitable<Reply> read(SkillDeps deps, std::string port) {
  ReadWork work{deps.skills, deps.config(), std::move(port)};
  Reply reply = co_await zarv_rt::run_blocking(deps.pool, std::move(work));
  co_return reply;
}

asio::awaitable<Reply> save(SkillDeps deps, std::string principal, zarv_proto::Request::SaveSkill r) {
  // The guard lives as long as this coroutine, across both blocking steps, so another save waits
  // while this one is awaited.
  auto guard = co_await deps.skills->save_lock().lock();
  // Copied out because r is moved into the work, while the journal line and the second step still
  // need them.
  std::string port = r.port;
  bool publish = r.publish;
  SaveWork work{deps.skills, deps.config(), principal, std::move(r)};
  Saving saved = co_await zarv_rt::run_blocking(deps.pool, std::move(work));
  if (saved.error) co_return error(std::move(*saved.error));
  journal(deps.ports, port,
          publish ? fmt::format("published v{} by {}", saved.version, principal)
                  : fmt::format("taken from agents by {}", principal));
  PublishWork after{deps.skills, deps.config(), port, std::move(saved.facts)};
  Reply reply = co_await zarv_rt::run_blocking(deps.pool, std::move(after));
  co_return reply;
}

asio::awaitable<Reply> drop_proposal(SkillDeps deps, std::string port) {
  auto guard = co_await deps.skills->save_lock().lock();
  GetWork work{deps.skills, deps.config(), std::move(port), true};
  Reply reply = co_await zarv_rt::run_blocking(deps.pool, std::move(work));
  co_return reply;
}

asio::awaitable<Reply> propose(SkillDeps deps, std::string principal, zarv_proto::Request::ProposeSkill r) {
  // Does not wait: while a save, a drop or another proposal holds the lock, the agent is told to
  // try again.
  auto guard = deps.skills->save_lock().try_lock();
  if (!guard) co_return error("skills are being updated; try the suggestion again");
  config::Config config = deps.config();
  KnownWork check{deps.skills, config, r.port};
  std::optional<std::string> unknown = co_await zarv_rt::run_blocking(deps.pool, std::move(check));
  if (unknown) co_return error(std::move(*unknown));
  // Asked after the wait above, so a freeze that began during the check still stops the proposal.
  if (deps.frozen()) co_return error("all ports are frozen by the human");
  std::string agent(zarv_policy::agent_name(principal));
  // Trust is looked up by the full principal, while the proposal, the journal and the event carry
  // the agent_name() form.
  if (config.trust(principal, r.port) == zarv_policy::Trust::ReadOnly)
    co_return error(fmt::format("{} may only read (its trust level)", agent));
  // A view into r.notes, so r must stay unchanged until the Proposal below copies it.
  std::string_view notes = zarv_base::trim(r.notes);
  if (notes.empty()) co_return error("the notes are empty");
  if (r.notes.size() > NOTES_MAX) co_return error(notes_too_long());
  auto description = clean_description(r.description);
  if (!description) co_return error(std::move(description.error()));
  ProposeWork work{deps.skills, r.port, Proposal{agent, now_ms(), std::string(notes), std::move(*description)}};
  std::optional<std::string> failed = co_await zarv_rt::run_blocking(deps.pool, std::move(work));
  if (failed) co_return error(std::move(*failed));
  // Journal and event follow the finished write, so a client that reacts by opening the skill
  // finds the proposal already on disk.
  journal(deps.ports, r.port, agent + " suggested notes");
  Reply proposed = Reply::SkillProposed{r.port, agent};
  deps.events.send(proposed);
  co_return proposed;
}

}  // namespace zarv_daemon::session::skill_requests
