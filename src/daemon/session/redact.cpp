/*
 * Masks replies on their way to an agent. `for_caller` passes a person's reply through and gives
 * an agent's to `redact_with`, which picks the text fields of the reply's kind and masks them with
 * the expressions that `redact_lists` looks up for the port, or for all ports together.
 */
#include "daemon/session/redact.h"

#include "config/redact.h"

namespace zarv_daemon::session {

using config::mask;
using zarv_proto::Reply;

Reply redact_with(Reply reply, const RedactLists& lists) {
  // An unset `port` function counts as an empty list.
  auto port_list = [&](const std::string& port) { return lists.port ? lists.port(port) : std::vector<zarv_base::Regex>{}; };
  if (auto* t = std::get_if<Reply::Text>(&reply.value)) {
    mask(t->text, port_list(t->port));
  } else if (auto* m = std::get_if<Reply::Matches>(&reply.value)) {
    auto exprs = port_list(m->port);
    // With no expressions the walk over every hit and its context lines is skipped.
    if (!exprs.empty()) {
      for (auto& hit : m->matches) {
        mask(hit.line, exprs);
        for (auto& b : hit.before) mask(b, exprs);
        for (auto& a : hit.after) mask(a, exprs);
      }
    }
  } else if (auto* w = std::get_if<Reply::Waited>(&reply.value)) {
    auto exprs = port_list(w->port);
    mask(w->text, exprs);
    if (w->line) mask(*w->line, exprs);
  } else if (auto* tl = std::get_if<Reply::Timeline>(&reply.value)) {
    if (lists.all) mask(tl->text, lists.all());
  } else if (auto* x = std::get_if<Reply::Txn>(&reply.value)) {
    auto exprs = port_list(x->result.port);
    if (x->result.output) mask(*x->result.output, exprs);
    if (x->result.prompt) mask(*x->result.prompt, exprs);
  }
  // Kinds without a branch above come back unchanged.
  return reply;
}

Reply for_caller(const Caller& caller, Reply reply, const RedactLists& lists) {
  if (!caller.agent()) return reply;
  return redact_with(std::move(reply), lists);
}

RedactLists redact_lists(const daemon::PortLookup& ports) {
  RedactLists lists;
  // `ports` is held by pointer, so it must outlive the lists; settings are read at each call, not
  // when the lists are built.
  lists.port = [d = &ports](std::string_view port) {
    auto s = d->settings(port);
    return s ? std::move(s->redact) : std::vector<zarv_base::Regex>{};
  };
  lists.all = [d = &ports] {
    std::vector<zarv_base::Regex> all;
    for (const auto& h : d->handles()) {
      auto s = d->settings(h.name);
      // Ports without settings add nothing, and an expression two ports share appears twice.
      if (s) all.insert(all.end(), s->redact.begin(), s->redact.end());
    }
    return all;
  };
  return lists;
}

}  // namespace zarv_daemon::session
