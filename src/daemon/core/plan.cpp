/*
 * Decides, from values passed in, how the port table follows its devices and its configuration.
 * For a reload, plan_retire picks the ports to stop and the recordings to move, after_acks cuts
 * that plan down to the actors that did stop, and reload_summary words the outcome. SeenAgents
 * alone keeps state between calls, and it takes the time as an argument instead of reading a
 * clock.
 */
#include "daemon/core/plan.h"

namespace zarv_daemon::daemon {

using zarv_serial::discovery::SerialNode;

Answer answer_for(const config::Match& match, const std::vector<SerialNode>& nodes) {
  std::vector<const SerialNode*> hits;
  for (const auto& n : nodes)
    if (match.matches(n)) hits.push_back(&n);
  Answer a;
  // With no hit both fields of `told` stay empty, so an absent device is not reported as a
  // problem.
  if (hits.size() == 1) {
    a.told.registry_id = hits[0]->registry_id;
    a.node = *hits[0];
  } else if (hits.size() > 1) {
    std::string names;
    for (const auto* n : hits) {
      if (!names.empty()) names += ", ";
      names += n->short_callout();
    }
    a.told.problem = "ambiguous: " + names + " all match";
  }
  return a;
}

RetirePlan plan_retire(const std::vector<TableRow>& rows, const config::Config& next,
                       const std::vector<SerialNode>& nodes) {
  RetirePlan plan;
  std::set<std::string, std::less<>> table;
  // Names still taken. A row leaves this set when it retires, so the result depends on row order:
  // a later row may move its recording to a name freed by an earlier one, but not the reverse.
  for (const auto& r : rows) table.insert(r.name);

  for (const auto& row : rows) {
    bool retire = false;
    std::optional<std::string> move_to;
    if (row.configured) {
      auto it = next.ports.find(row.name);
      // A port kept under its name but with another match is retired too; a change of its other
      // settings alone does not retire it.
      if (it == next.ports.end() || !(it->second.match == row.match)) {
        retire = true;
        for (const auto& [name, port] : next.ports) {
          if (port.match == row.match && !table.contains(name) && name != row.name) {
            move_to = name;
            break;
          }
        }
      }
    } else {
      // The devices this ad-hoc port's own match denotes.
      std::vector<const SerialNode*> own;
      for (const auto& n : nodes)
        if (row.match.matches(n)) own.push_back(&n);
      const std::string* claimer = nullptr;
      for (const auto& [name, port] : next.ports) {
        // An equal match claims the port even while its device is unplugged and `own` is empty.
        // Otherwise one shared device is enough, and the first claimer in name order wins.
        bool claims = port.match == row.match;
        for (const auto* n : own)
          if (!claims && port.match.matches(*n)) claims = true;
        if (claims) {
          claimer = &name;
          break;
        }
      }
      if (claimer) {
        retire = true;
        // When the claimer has the same name, the recording is already in its place and only the
        // actor has to stop.
        if (*claimer != row.name) move_to = *claimer;
      } else if (next.ports.contains(row.name)) {
        // The configured port takes the name but claims neither this match nor its devices, so no
        // move is planned.
        retire = true;
      }
    }
    if (!retire) continue;
    table.erase(row.name);
    plan.retired.push_back(row.name);
    if (move_to) plan.moves.emplace_back(row.name, *move_to);
  }
  return plan;
}

// An entry is dropped once its age reaches the limit: at 299 s it is still listed, at 300 s it is
// gone.
void SeenAgents::forget(Clock::time_point now) {
  // An instant later than now (a clock step) is kept.
  std::erase_if(seen_, [&](const auto& kv) { return kv.second <= now && now - kv.second >= MEMORY; });
}

void SeenAgents::saw(const std::string& principal, Clock::time_point now) {
  // Expired entries go first, so that they do not use up places when the limit is checked.
  forget(now);
  if (seen_.size() >= LIMIT && !seen_.contains(principal)) return;
  seen_[principal] = now;
}

std::vector<std::string> SeenAgents::recent(Clock::time_point now) {
  forget(now);
  std::vector<std::string> out;
  out.reserve(seen_.size());
  for (const auto& [p, t] : seen_) out.push_back(p);
  return out;
}

// `remote` is left out because it shapes listeners, not port actors; changed_tables does report
// it.
bool global_changed(const config::Config& before, const config::Config& after) {
  return !(before.defaults == after.defaults) || !(before.policy == after.policy) || !(before.agents == after.agents);
}

// A name missing from either configuration counts as changed, so a newly added port gives true.
bool port_changed(const config::Config& before, const config::Config& after, const std::string& name, bool global) {
  if (global) return true;
  auto old = before.ports.find(name);
  if (old == before.ports.end()) return true;
  auto now = after.ports.find(name);
  if (now == after.ports.end()) return true;
  return !(old->second == now->second);
}

std::vector<std::string> changed_tables(const config::Config& before, const config::Config& after) {
  std::vector<std::string> out;
  if (!(before.defaults == after.defaults)) out.emplace_back("defaults");
  if (!(before.policy == after.policy)) out.emplace_back("policy");
  if (!(before.agents == after.agents)) out.emplace_back("agents");
  if (!(before.remote == after.remote)) out.emplace_back("remote");
  return out;
}

std::string reload_summary(const ReloadReport& r) {
  std::string parts;
  // An empty list adds neither title nor separator. Each title brings its own punctuation, since
  // "new settings for " takes no colon.
  auto part = [&](std::string_view title, const std::vector<std::string>& names) {
    if (names.empty()) return;
    if (!parts.empty()) parts += "; ";
    parts += title;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) parts += ", ";
      parts += names[i];
    }
  };
  part("tables changed: ", r.tables_changed);
  part("ports stopped: ", r.ports_stopped);
  part("ports started: ", r.ports_started);
  part("new settings for ", r.new_settings);
  part("listeners restarted: ", r.listeners_restarted);
  part("listeners stopped: ", r.listeners_stopped);
  part("listeners started: ", r.listeners_started);
  return "config reloaded: " + (parts.empty() ? std::string("nothing changed") : parts);
}

AfterAcks after_acks(const RetirePlan& plan, const std::set<std::string>& acked) {
  AfterAcks out;
  // The held-back names must be complete before the moves are filtered by them. With a and b
  // retired and only a acknowledged, b is held back, a move from a stays and a move from b is
  // dropped.
  for (const auto& name : plan.retired)
    if (!acked.contains(name)) out.hold_back.insert(name);
  for (const auto& move : plan.moves)
    if (!out.hold_back.contains(move.first)) out.moves.push_back(move);
  return out;
}

}  // namespace zarv_daemon::daemon
