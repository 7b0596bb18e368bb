// The transaction queue: submissions and refusals, starting, pacing and ending transactions,
// and the byte-level write path (transmit buffer) that people, agents and borrowers share.
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>

#include "base/log.h"
#include "base/utf8.h"
#include "config/redact.h"
#include "daemon/actor/actor_impl.h"
#include "proto/json.h"
#include "serial/port.h"
#include "store/port_log.h"

namespace zarv_daemon::actor {

namespace {

// The outcome as the journal's txn record names it: its shown name.
std::string_view outcome_name(TxnStatus s) {
  return zarv_proto::control::shown_names(s)[static_cast<size_t>(s)];
}

std::string redact(std::string text, const std::vector<zarv_base::Regex>& patterns) {
  config::mask(text, patterns);
  return text;
}

// Why a transaction timed out. A command written whole waited only for its output.
std::string timeout_reason(const Active& a) {
  if (a.length > 0 && a.delivery->reached() == a.length)
    return fmt::format("timed out waiting for output; the command was written whole ({} bytes) and may still be running",
                       a.length);
  return "transaction timed out; the command may be incomplete or still running";
}

// What the board got of a write that stopped short: `reached` of its `length` bytes. A
// secret's length is kept to itself.
std::string short_write(uint64_t reached, uint64_t length, bool secret) {
  if (reached == 0)
    return secret ? std::string("none of the secret reached the board")
                  : fmt::format("none of its {} bytes reached the board", length);
  if (secret) return "part of the secret reached the board and the line was left unfinished";
  return fmt::format("{} of {} bytes reached the board and the line was left unfinished", reached, length);
}

// What a write that went out whole is said to be when something other than its output ended it.
std::string whole_write(uint64_t length, bool secret) {
  if (secret) return "the secret was written whole";
  return fmt::format("the line was written whole ({} bytes) and may still be running", length);
}

// What the board's prompt holds of a line cut short, for the person there: its end, when long.
std::string left_at_prompt(std::string_view line, uint64_t reached) {
  constexpr size_t SHOWN = 80;
  std::string text = zarv_base::lossy_utf8(line.substr(0, std::min<size_t>(line.size(), reached)));
  if (zarv_base::count_chars(text) <= SHOWN) return text;
  std::string_view tail = text;
  while (zarv_base::count_chars(tail) > SHOWN) {
    size_t step = zarv_base::utf8_seq_len(static_cast<unsigned char>(tail.front()));
    tail.remove_prefix(std::min(step == 0 ? size_t{1} : step, tail.size()));
  }
  return "…" + std::string(tail);
}

// A secret's time is told no finer than this: with echo pacing every character takes about
// as long as its echo, so a finer time would tell how long the secret is.
constexpr uint64_t SECRET_TIME_MS = 10000;

}  // namespace

TxnResult Actor::refusal(TxnStatus status, std::string_view reason) const {
  return txns_.refusal(status, reason, context_);
}

void Actor::answer(TxnRequest& r, TxnStatus status, std::string_view reason) const {
  r.reply.send(refusal(status, reason));
}

void Actor::on(ActorMsg::Submit& m) {
  if (!m.request) return;
  std::unique_ptr<TxnRequest>& request = m.request;
  SubmitFacts f;
  f.agent = request->agent;
  f.request_generation = request->generation;
  f.principal = request->principal;
  f.revoked = floor_.is_revoked(request->principal);
  f.generation = generation_;
  f.frozen = floor_.frozen();
  f.mode = floor_.mode();
  f.lent_to = loans_.borrower();
  f.open = device_open();
  f.state_label = status_.borrow().state.label();
  f.queued = txns_.queued();
  if (auto refused = submit_refusal(f)) {
    answer(*request, refused->first, refused->second);
    return;
  }
  Instant t = now();
  floor_.touch(t);
  txns_.enqueue(t, std::move(request));
}

void Actor::start_next(Instant t) {
  HeadFacts f;
  f.generation = generation_;
  f.open = device_open();
  f.unfinished_line = editor_.unfinished_line;
  f.last_activity = last_activity_;
  auto revoked = [this](const std::string& principal) { return floor_.is_revoked(principal); };
  if (std::optional<Queued> q = txns_.next(t, f, context_, revoked)) start(std::move(*q), t);
}

void Actor::start(Queued q, Instant t) {
  txns_.set_start_now(false);
  TxnRequest& r = *q.request;
  Active a;
  a.reply.emplace(std::move(r.reply));
  a.principal = r.principal;
  a.decision = r.decision;
  a.kind = r.kind;
  a.agent = r.agent;
  a.started = t;
  a.next_write = t;
  a.deadline = t + TXN_DEADLINE;
  a.cursor_start = log_.cursor();
  a.progress = std::move(r.progress);
  a.pacing = settings_.pacing;
  if (a.pacing == Pacing::Auto)
    a.pacing = (context_ == Context::Uboot || context_ == Context::Zephyr) ? Pacing::Echo : Pacing::Chunk;

  if (auto* exec = std::get_if<TxnKind::Exec>(&r.kind.value)) {
    if (context_ == Context::Login || context_ == Context::Password) {
      txns_.begin(std::move(a));
      finish(TxnStatus::NeedsLogin,
             "the console is at a login prompt: ask the human with request_secret, or have them log in");
      return;
    }
    std::string text = exec->command;
    std::optional<std::string> token;
    if (context_ == Context::Linux && exec->exit_code) {
      std::string tk = marker_token(zarv_store::now_ns());
      if (auto marked = with_marker(exec->command, tk)) {
        text = std::move(*marked);
        token = std::move(tk);
      }
    }
    a.capture = capture::Capture::make(a.cursor_start, text, token, settings_.prompt);
    a.pending = text + settings_.eol;
    a.deadline = a.started + exec->timeout;
    a.max_bytes = exec->max_bytes;
  } else if (auto* send = std::get_if<TxnKind::Send>(&r.kind.value)) {
    a.pending = send->bytes;
    if (send->eol) a.pending += settings_.eol;
  } else if (auto* secret = std::get_if<TxnKind::Secret>(&r.kind.value)) {
    a.pending = secret->text + settings_.eol;
  } else if (auto* reset = std::get_if<TxnKind::Reset>(&r.kind.value)) {
    const auto& seq = reset->bootloader ? settings_.bootloader : settings_.reset;
    if (!seq) {
      txns_.begin(std::move(a));
      finish(TxnStatus::Error, no_sequence_reason(reset->bootloader));
      return;
    }
    a.steps.assign(seq->begin(), seq->end());
  }
  a.length = a.pending.size();
  a.line = a.pending;
  // Nothing to write (an empty send): it is done as soon as it runs.
  if (a.pending.empty() && a.steps.empty() && !a.capture) a.draining = true;
  if (a.progress) a.progress->writing = a.writing();
  if (a.agent) notice(AgentActivity{name_, a.principal, a.kind.word(), a.kind.payload()});
  txns_.begin(std::move(a));
}

std::string no_sequence_reason(bool bootloader) {
  std::string_view word = bootloader ? "bootloader" : "reset";
  return fmt::format("no {} sequence configured for this port (`{} = …` in its config)", word, word);
}

void Actor::advance(Instant t) {
  Active* running = txns_.active();
  if (!running) return;
  link_.look_at_kernel(*running->delivery);
  // Once the device has taken a byte of a line, the rest of it and its line ending follow,
  // paced as the line began: a line cut short would wait at the prompt for anyone's next
  // Enter. Only a person's stop cuts it (stop_line). The time limit, a requester that left
  // and the capture limit end the transaction once the line is out; a write whose end waits
  // for the device to take the last of it is bounded by the time limit alone.
  if (!running->mid_line()) {
    if (running->reply && running->reply->is_closed() && !running->draining) {
      if (running->delivery->taken == 0) return finish(TxnStatus::Denied, "the request ended");
      return finish(TxnStatus::Error, "the requester left before its output ended", true);
    }
    if (t >= running->deadline) return finish(TxnStatus::Timeout, timeout_reason(*running));
    if (running->capture && running->capture->limited)
      return finish(TxnStatus::Error,
                    "capture limit reached; read the log for more output; the command may still be running");
  }
  for (;;) {
    Active& a = *txns_.active();
    if (a.progress) {
      a.progress->writing = a.writing() || a.draining;
      a.progress->taken = a.delivery->taken;
    }
    if (!a.steps.empty()) {
      if (t < a.next_write) return;
      sequence::Step step = std::move(a.steps.front());
      a.steps.pop_front();
      if (auto* w = std::get_if<sequence::Wait>(&step))
        a.next_write = t + std::chrono::duration_cast<Instant::duration>(w->duration);
      else
        run_step(step);
      if (a.steps.empty() && a.pending.empty()) return finish(TxnStatus::Done, std::nullopt);
      continue;
    }
    if (!a.pending.empty()) {
      if (a.echo_deadline) {
        if (t < *a.echo_deadline) return;
        a.echo_deadline.reset();
        // A board that missed a few echoes in a row is taken not to echo at all.
        if (++a.missed_echoes >= ECHO_MISSES) a.pacing = Pacing::Chunk;
      }
      if (t < a.next_write) return;
      size_t take = a.pacing == Pacing::Echo    ? 1
                    : a.pacing == Pacing::Chunk ? std::min(CHUNK_BYTES, a.pending.size())
                                                : a.pending.size();
      std::string chunk = a.pending.substr(0, take);
      a.pending.erase(0, take);
      if (a.pacing == Pacing::Echo) {
        a.echo_byte = static_cast<unsigned char>(chunk[0]);
        a.echo_deadline = t + ECHO_WAIT;
      } else {
        a.next_write = t + CHUNK_GAP;
      }
      if (a.pending.empty() && a.capture) a.capture->written_at = t;
      WriteOutcome out = write(chunk, a.agent, a.delivery);
      switch (out.kind) {
        case WriteKind::Closed:
          return finish(TxnStatus::PortLost, "the device went away");
        case WriteKind::Full:
          return finish(TxnStatus::Error, "transmit buffer is full");
        case WriteKind::Failed:
          return finish(TxnStatus::PortLost, out.text);
        case WriteKind::Written:
          a.handed += chunk.size();
          break;
      }
      Active* after = txns_.active();
      if (!after) return;
      if (after->progress) after->progress->taken = after->delivery->taken;
      if (!after->pending.empty()) return;
      if (!after->held.empty()) {
        std::string held = std::move(after->held);
        write(held, false);
        return finish(TxnStatus::InterruptedByHuman, "the human typed while it ran");
      }
      if (!after->capture) {
        after->draining = true;
        continue;
      }
      return;
    }
    if (a.draining) {
      // Done once the device has taken all of it: what is still in the transmit buffer or the
      // kernel's queue has not reached the board.
      link_.look_at_kernel(*a.delivery);
      if (a.delivery->taken < a.length || a.delivery->in_kernel > 0) {
        a.next_write = t + DRAIN_LOOK;
        return;
      }
      return finish(TxnStatus::Done, std::nullopt);
    }
    if (a.capture) {
      a.capture->evaluate(t);
      if (a.capture->done_at && t >= *a.capture->done_at) return finish(TxnStatus::Done, std::nullopt);
    }
    return;
  }
}

void Actor::finish(TxnStatus status, std::optional<std::string> reason, bool say_whole) {
  std::optional<Active> ended = txns_.end();
  if (!ended) return;
  Active& a = *ended;
  if (a.progress) a.progress->writing = false;
  // A write that stops before the device took all of it, or whose device went away, goes no
  // further: what the board has by now is all it gets, and the result says so.
  if (a.delivery->taken < a.length || status == TxnStatus::PortLost) link_.drop_delivery(a.delivery);
  if (status != TxnStatus::Done && a.agent) cancel_pending_agent(a.principal);
  // Done means the board has it (a send waited for the kernel to pass it on, a command's
  // output came back after it).
  if (status == TxnStatus::Done)
    a.delivery->in_kernel = 0;
  else
    link_.look_at_kernel(*a.delivery);
  const bool secret = std::holds_alternative<TxnKind::Secret>(a.kind.value);
  const uint64_t reached = a.delivery->reached();
  std::optional<std::string_view> written;
  if (a.length > 0)
    written = reached == 0 ? zarv_proto::control::written::NONE
              : reached < a.length ? zarv_proto::control::written::CUT
                                   : zarv_proto::control::written::WHOLE;
  // A stop that came after the line went out whole ends only the wait for its output: the
  // line may be running, which is no denial.
  if (status == TxnStatus::Denied && written == zarv_proto::control::written::WHOLE) {
    status = TxnStatus::InterruptedByHuman;
    say_whole = true;
  }
  if (reached < a.length) {
    reason = fmt::format("{}; {}", reason.value_or(std::string(outcome_name(status))),
                         short_write(reached, a.length, secret));
    // People at the console learn of a line left unfinished before anyone's Enter runs it,
    // and what it is, while the board is still there.
    if (a.agent && reached > 0) {
      std::string told = fmt::format("{} cut short: {}", a.kind.word(), *reason);
      if (status != TxnStatus::PortLost)
        told += secret ? std::string("; part of a secret was left unfinished at the board's prompt")
                       : fmt::format("; left unfinished at the board's prompt: `{}`", left_at_prompt(a.line, reached));
      notice(AgentActivity{name_, a.principal, "cut", std::move(told)});
    }
  } else if (written == zarv_proto::control::written::WHOLE && (say_whole || status == TxnStatus::PortLost)) {
    reason = fmt::format("{}; {}", reason.value_or(std::string(outcome_name(status))), whole_write(a.length, secret));
  }
  std::optional<capture::Result> captured;
  if (a.capture) {
    captured = a.capture->result(a.max_bytes);
    captured->output = redact(std::move(captured->output), settings_.redact);
    if (captured->prompt) captured->prompt = redact(std::move(*captured->prompt), settings_.redact);
  }
  Instant t = now();
  uint64_t elapsed = t > a.started ? static_cast<uint64_t>(
                                         std::chrono::duration_cast<std::chrono::milliseconds>(t - a.started).count())
                                   : 0;
  if (secret && elapsed > 0) elapsed = (elapsed + SECRET_TIME_MS - 1) / SECRET_TIME_MS * SECRET_TIME_MS;
  uint64_t head = log_.cursor();
  std::optional<int32_t> exit_code = captured ? captured->exit_status : std::nullopt;

  std::string detail;
  {
    zarv_proto::json::Writer w(detail);
    w.begin_object();
    w.key("principal");
    w.string(zarv_base::lossy_utf8(a.principal));
    w.key("kind");
    w.string(zarv_base::lossy_utf8(a.kind.word()));
    w.key("payload");
    w.string(zarv_base::lossy_utf8(a.kind.payload()));
    w.key("decision");
    w.string(zarv_base::lossy_utf8(a.decision));
    w.key("outcome");
    w.string(outcome_name(status));
    w.key("exit_code");
    if (exit_code)
      w.i64(*exit_code);
    else
      w.null();
    w.key("from");
    w.u64(a.cursor_start);
    w.key("to");
    w.u64(head);
    if (reason) {
      w.key("reason");
      w.string(zarv_base::lossy_utf8(*reason));
    }
    // Added later, like the reason: what became of the write's bytes.
    if (written) {
      w.key("written");
      w.string(*written);
      if (!secret) {
        w.key("reached");
        w.u64(reached);
        w.key("length");
        w.u64(a.length);
      }
    }
    w.end_object();
  }
  event("txn", detail);

  if (a.reply) {
    TxnResult r = TxnResult::make(name_, status, context_);
    r.reason = std::move(reason);
    if (captured) {
      r.output = std::move(captured->output);
      r.exit_code = captured->exit_status;
      r.prompt = std::move(captured->prompt);
      r.omitted = captured->omitted;
    }
    r.cursor_start = a.cursor_start;
    r.cursor_end = head;
    r.elapsed_ms = elapsed;
    if (written) {
      r.written = std::string(*written);
      if (!secret) {
        r.reached = reached;
        r.length = a.length;
      }
    }
    a.reply->send(std::move(r));
  }
}

void Actor::finish_all(TxnStatus status, const std::string& reason) {
  finish(status, reason);
  txns_.refuse_queued([](const TxnRequest&) { return true; }, status, reason, context_);
}

void Actor::stop_line(bool discard) {
  Active* a = txns_.active();
  if (!a) return;
  a->pending.clear();
  link_.drop_delivery(a->delivery);
  if (discard) link_.discard_queued(*a->delivery);
  // The person's keys held back behind the line are theirs: they go out.
  if (!a->held.empty()) write(std::exchange(a->held, std::string()), false);
}

void Actor::cancel_agents(const std::string& reason, bool discard) {
  if (const Active* a = txns_.active(); a && a->agent) {
    stop_line(discard);
    finish(TxnStatus::Denied, reason);
  }
  cancel_pending_agent(std::nullopt);
  txns_.refuse_queued([](const TxnRequest& r) { return r.agent; }, TxnStatus::Denied, reason, context_);
}

std::optional<Instant> Actor::next_wake(Instant t) const {
  std::optional<Instant> at = txns_.next_wake(t, editor_.unfinished_line, last_activity_);
  if (auto idle = floor_.idle_deadline(); idle && (!at || *idle < *at)) at = idle;
  return at;
}

}  // namespace zarv_daemon::actor
