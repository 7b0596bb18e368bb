/*
 * Runs a person's review of the notes agents read about ports: each command first refuses callers
 * that are not a person at a terminal, then connects to the daemon, sends its requests one after
 * another and prints one result. Replies pass through shared helpers that turn transport errors,
 * the daemon's own errors and replies of the wrong kind into one failed Result. Publishing,
 * withdrawing and dropping fetch the port's current state before they change it, because they need
 * its saved notes or its proposal. The text builders are plain functions from reply to string,
 * apart from the connection and the output.
 */
#include "zarv/control_cmd/skills.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/fmt.h"
#include "base/utf8.h"
#include "rt/blocking.h"
#include "zarv/agent_cmd/agent_cmd.h"
#include "zarv/control_cmd/control.h"

namespace zarv::control_cmd {

namespace asio = boost::asio;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using zarv_proto::Reply;
using zarv_proto::Request;
using zarv_proto::skills::SkillDetail;
using zarv_proto::skills::SkillInfo;

namespace {

void print_skills(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Agents' texts reach a person's terminal: no control character may act on it. Lines stay lines.
std::string shown_lines(std::string_view text) {
  // Splitting at line feeds keeps them out of replace_controls. For "a\nb" the first pass adds "a"
  // and a line feed and sets start to 2; the second finds no further line feed, takes "b" and
  // breaks. Text ending in a line feed gets one last empty piece, so the ending is kept.
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += zarv_base::replace_controls(text.substr(start, end - start));
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Local time to the minute, from milliseconds since the epoch.
std::string local_minute(uint64_t ms) {
  // The division drops the milliseconds: 61999 becomes second 61, shown as one minute past the
  // epoch's hour.
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm{};
  // localtime_r gives null when the year doesn't fit its field; the text then carries a "?"
  // instead of failing the command.
  if (!::localtime_r(&t, &tm)) return "?";
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// Tells three states apart by two fields: published, unpublished with a version above 0 (version 3
// reads "taken from agents (v3 kept)"), and unpublished at version 0. The outdated remark is made
// just for a published skill.
std::string state_of(const SkillInfo& info) {
  std::string s;
  if (info.published) {
    s = fmt::format("published v{}", info.version);
    if (info.outdated) s += " (what Zarv learned has changed since)";
  } else if (info.version > 0) {
    s = fmt::format("taken from agents (v{} kept)", info.version);
  } else {
    s = "not published";
  }
  return s;
}

// A block of notes, ending in a line feed; "(none)" for empty ones.
std::string notes_block(std::string_view notes) {
  // Notes of nothing but white space count as empty too, and back() below is then not reached for
  // them.
  if (zarv_base::trim(notes).empty()) return "(none)\n";
  std::string out = shown_lines(notes);
  if (out.back() != '\n') out += '\n';
  return out;
}

// Folds both ways a request can fail, no reply at all or a reply that carries the daemon's error,
// into one failed Result. Callers then need to check just for the reply type they asked for.
Result<Reply> answer(Result<Reply> reply) {
  if (!reply) return fail(std::move(reply.error()));
  if (auto* e = std::get_if<Reply::Error>(&reply->value)) return fail(ErrorKind::Other, e->message);
  return std::move(*reply);
}

// Shared by the get, save and drop requests, since all three are answered with the skill as it
// stands afterwards; another reply type is an error here.
Result<SkillDetail> detail_of(Result<Reply> reply) {
  auto r = answer(std::move(reply));
  if (!r) return fail(std::move(r.error()));
  if (auto* s = std::get_if<Reply::Skill>(&r->value)) return std::move(s->skill);
  return fail(unexpected_reply(*r));
}

// Both parameters are references used across a suspension, so the caller must keep the connection
// and the port string alive until this has been awaited.
asio::awaitable<Result<SkillDetail>> get_skill(client::Conn& conn, const std::string& port) {
  // Requests are named objects here: g++ 12 frees a temporary of a co_await expression twice.
  const Request request = Request::GetSkill{port};
  auto reply = co_await conn.request(request);
  co_return detail_of(std::move(reply));
}

// Looks at standard input alone, so standard output may still be redirected, as in `zarv skills
// show PORT --proposal > notes.md`.
Status refused() { return person_reviews(::isatty(STDIN_FILENO) == 1); }

}  // namespace

// The variable is checked before the terminal, so an agent that was given a terminal is refused as
// well, with the message that tells it how to propose notes.
Status person_reviews(bool stdin_is_terminal, const zarv_base::EnvGetter& env) {
  if (env("ZARV_AGENT"))
    return fail(ErrorKind::InvalidInput,
                "reviewing skills is for a person, not an agent ($ZARV_AGENT is set); agents propose notes with "
                "`zarv skill PORT --propose FILE`");
  if (!stdin_is_terminal) return fail(ErrorKind::InvalidInput, "reviewing skills needs a person at a terminal");
  return {};
}

std::string skills_text(const Reply::Skills& list) {
  if (list.skills.empty()) return "no ports yet (`zarv config add`)\n";
  size_t width = 0;
  // Measured in characters of the cleaned text, because that is what gets printed; byte counts
  // would misalign names with multibyte characters.
  for (const SkillInfo& s : list.skills) width = std::max(width, zarv_base::count_chars(shown_lines(s.port)));
  std::string out;
  bool waiting = false;
  for (const SkillInfo& s : list.skills) {
    std::string port = shown_lines(s.port);
    // The longest port gets two spaces and shorter ones are filled up to it: with a width of 8,
    // "esp" gets 8 - 3 + 2 = 7. The subtraction can't wrap, since width is the maximum of these
    // same counts.
    std::string line = port + std::string(width - zarv_base::count_chars(port) + 2, ' ') + state_of(s);
    if (!s.learned) line += " · nothing learned yet";
    if (!s.agents.empty()) line += " · in the skills of " + shown_lines(fmt::format("{}", fmt::join(s.agents, ", ")));
    if (s.proposal) {
      line += fmt::format(" · notes from {} wait for review", shown_lines(*s.proposal));
      // Remembered so that the hint is printed once below the list, however many ports have
      // proposals.
      waiting = true;
    }
    out += line + "\n";
  }
  if (waiting) out += "\n`zarv skills show PORT` shows proposed notes beside the current ones.\n";
  return out;
}

// Builds the page from the top down: heading, description, current notes, then the proposal with
// the commands that settle it. Strings from the reply go through shown_lines or notes_block before
// they are added.
std::string skill_text(const SkillDetail& skill) {
  const SkillInfo& info = skill.info;
  const std::string port = shown_lines(info.port);
  std::string out = fmt::format("{} · skill `{}` · {}", port, shown_lines(info.name), state_of(info));
  if (info.published && info.published_ms) out += fmt::format(" on {}", local_minute(*info.published_ms));
  out += "\n";
  // Without a description of its own the skill shows the automatic one, marked as such so the
  // reader can tell which is in effect.
  out += fmt::format("description: {}\n", skill.description ? shown_lines(*skill.description)
                                                            : "(Zarv's own) " + shown_lines(skill.auto_description));
  out += "\n── current notes ──\n" + notes_block(skill.notes);
  if (!skill.proposal) {
    out += "\nNo proposed notes wait for review.\n";
    return out;
  }
  const auto& p = *skill.proposal;
  out += fmt::format("\n── notes proposed by {} on {} ──\n", shown_lines(p.by), local_minute(p.time_ms));
  if (p.description) out += fmt::format("description: {}\n", shown_lines(*p.description));
  out += notes_block(p.notes);
  // {0} puts the one port argument into each command. It is the cleaned name, because this text
  // goes to the terminal.
  out += fmt::format(
      "\nPublish them as they are:  zarv skills publish {0}\n"
      "Publish your edit of them: zarv skills show {0} --proposal > notes.md; edit notes.md; "
      "zarv skills publish {0} --notes notes.md\n"
      "Drop them:                 zarv skills drop {0}\n",
      port);
  return out;
}

asio::awaitable<Result<uint8_t>> skills_list(client::Target target, bool json) {
  // Checked before connecting, so a refused caller causes no traffic to the daemon.
  if (auto st = refused(); !st) co_return fail(std::move(st.error()));
  auto conn = co_await human(target);
  if (!conn) co_return fail(std::move(conn.error()));
  const Request request = Request::Skills{};
  auto got = co_await conn->request(request);
  auto reply = answer(std::move(got));
  if (!reply) co_return fail(std::move(reply.error()));
  // Points into reply, which must therefore stay alive and unmoved until the text is printed.
  auto* list = std::get_if<Reply::Skills>(&reply->value);
  if (!list) co_return fail(unexpected_reply(*reply));
  print_skills(json ? reply->to_json_pretty() + "\n" : skills_text(*list));
  co_return 0;
}

asio::awaitable<Result<uint8_t>> skills_show(client::Target target, std::string port, bool proposal_only,
                                             bool json) {
  if (auto st = refused(); !st) co_return fail(std::move(st.error()));
  auto conn = co_await human(target);
  if (!conn) co_return fail(std::move(conn.error()));
  auto skill = co_await get_skill(*conn, port);
  if (!skill) co_return fail(std::move(skill.error()));
  // Tested before json, so asking for the proposal alone gives plain notes even when json is set
  // too.
  if (proposal_only) {
    if (!skill->proposal) co_return fail(ErrorKind::NotFound, fmt::format("no proposed notes wait for {}", port));
    // The notes as proposed, to be edited and published: the person's own file.
    std::string notes = skill->proposal->notes;
    // Ends the last line for the file this is redirected to; empty notes stay empty.
    if (!notes.empty() && notes.back() != '\n') notes += '\n';
    print_skills(notes);
    co_return 0;
  }
  print_skills(json ? Reply(Reply::Skill{*skill}).to_json_pretty() + "\n" : skill_text(*skill));
  co_return 0;
}

asio::awaitable<Result<uint8_t>> skills_publish(client::Target target, std::string port,
                                                std::optional<std::string> notes_file,
                                                std::optional<std::string> description,
                                                asio::thread_pool& blocking) {
  if (auto st = refused(); !st) co_return fail(std::move(st.error()));
  // The file is read before the connection is made, so a path that can't be read fails with
  // nothing asked of the daemon. The read runs on the pool because it may block, which would hold
  // up the io context.
  std::optional<std::string> edited;
  if (notes_file) {
    std::string path = *notes_file;
    // A named function object: g++ 12 frees a lambda temporary of a co_await expression twice.
    auto read = [path] { return agent_cmd::read_notes(path); };
    auto notes = co_await zarv_rt::run_blocking(blocking, read);
    if (!notes) co_return fail(std::move(notes.error()));
    edited = std::move(*notes);
  }
  auto conn = co_await human(target);
  if (!conn) co_return fail(std::move(conn.error()));
  // Supplies the saved values to fall back on and the proposal that the save's reply is compared
  // with later.
  auto before = co_await get_skill(*conn, port);
  if (!before) co_return fail(std::move(before.error()));
  const auto& proposal = before->proposal;

  // Starts from what is saved, with true for published, and then overrides notes and description
  // independently. With saved description A and proposed B, no option gives B and an option C
  // gives C, even when the notes come from an edited file.
  Request::SaveSkill save{port, before->description, before->notes, true};
  // This moves the string, not the optional: edited still holds a value afterwards, which the
  // message further down relies on.
  if (edited) save.notes = std::move(*edited);
  else if (proposal) save.notes = proposal->notes;
  if (description) save.description = std::move(description);
  else if (proposal && proposal->description) save.description = proposal->description;

  const Request request(std::move(save));
  auto saved = co_await conn->request(request);
  auto after = detail_of(std::move(saved));
  if (!after) co_return fail(std::move(after.error()));
  std::string said = fmt::format("{}: published v{}", port, after->info.version);
  if (proposal) {
    // Author and time together identify a proposal. If the one reviewed had time 1000 and the
    // save's reply shows one of time 2000, that arrived in between and was not reviewed, so it
    // isn't dropped. No proposal in the reply also gives false, and there is nothing to drop.
    const bool same = after->proposal && after->proposal->by == proposal->by &&
                      after->proposal->time_ms == proposal->time_ms;
    // The proposal just reviewed is settled by the notes made of it; a newer one still waits.
    if (same) {
      const Request drop = Request::DropProposal{port};
      auto dropped = co_await conn->request(drop);
      // The save has gone through by now: an error here does not undo the publishing.
      if (auto d = detail_of(std::move(dropped)); !d) co_return fail(std::move(d.error()));
    }
    if (edited) said += fmt::format(", your edit of {}'s notes", shown_lines(proposal->by));
    else said += fmt::format(", the notes {} proposed", shown_lines(proposal->by));
    if (after->proposal && !same)
      said += fmt::format("; newer notes from {} wait (`zarv skills show {}`)", shown_lines(after->proposal->by), port);
  }
  print_skills(said + "\n");
  co_return 0;
}

asio::awaitable<Result<uint8_t>> skills_withdraw(client::Target target, std::string port) {
  if (auto st = refused(); !st) co_return fail(std::move(st.error()));
  auto conn = co_await human(target);
  if (!conn) co_return fail(std::move(conn.error()));
  auto before = co_await get_skill(*conn, port);
  if (!before) co_return fail(std::move(before.error()));
  // Stops before the save, so withdrawing an unpublished skill changes nothing.
  if (!before->info.published)
    co_return fail(ErrorKind::InvalidInput, fmt::format("{}'s skill is not published to agents", port));
  // Sends the saved description and notes back as they were, with false for published; a waiting
  // proposal plays no part in it.
  const Request request = Request::SaveSkill{port, before->description, before->notes, false};
  auto saved = co_await conn->request(request);
  auto after = detail_of(std::move(saved));
  if (!after) co_return fail(std::move(after.error()));
  print_skills(fmt::format("{}: taken from agents (v{} kept; `zarv skills publish {}` publishes it again)\n", port,
                        after->info.version, port));
  co_return 0;
}

asio::awaitable<Result<uint8_t>> skills_drop(client::Target target, std::string port) {
  if (auto st = refused(); !st) co_return fail(std::move(st.error()));
  auto conn = co_await human(target);
  if (!conn) co_return fail(std::move(conn.error()));
  auto before = co_await get_skill(*conn, port);
  if (!before) co_return fail(std::move(before.error()));
  // Fetching first lets a missing proposal be reported as such, and keeps the author's name for
  // the message after the drop.
  if (!before->proposal) co_return fail(ErrorKind::NotFound, fmt::format("no proposed notes wait for {}", port));
  const Request request = Request::DropProposal{port};
  auto dropped = co_await conn->request(request);
  auto after = detail_of(std::move(dropped));
  if (!after) co_return fail(std::move(after.error()));
  print_skills(fmt::format("{}: dropped the notes {} proposed\n", port, shown_lines(before->proposal->by)));
  co_return 0;
}

}  // namespace zarv::control_cmd
