// Attachment and output streaming: a person's console on one port, its backlog and live
// output read from the recording, state changes, typed input, and the watch overview.
#include <algorithm>
#include <span>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "config/config.h"
#include "daemon/approvals/requests.h"
#include "daemon/core/actor_link.h"
#include "daemon/session/conn.h"
#include "rt/blocking.h"
#include "text/resolve.h"

namespace zarv_daemon::session {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Status;
using zarv_proto::Reply;
using zarv_proto::Request;

namespace {

constexpr auto OPEN_WAIT = 1500ms;

using zarv_proto::error;

bool settling(const zarv_proto::PortState& s) {
  return std::holds_alternative<zarv_proto::PortState::Absent>(s.value) ||
         std::holds_alternative<zarv_proto::PortState::Idle>(s.value) ||
         std::holds_alternative<zarv_proto::PortState::Opening>(s.value);
}

}  // namespace

Attachment::Attachment(daemon::PortHandle p, uint64_t from, bool ro, FanOut fan_out)
    : port(std::move(p)),
      reader(std::make_shared<zarv_store::BacklogReader>(port.dir)),
      feeder(from, port.tail, fan_out),
      read_only(ro) {
  ++*port.attach_count;
}

Attachment::~Attachment() { --*port.attach_count; }

asio::awaitable<Status> Conn::attach(Request::Attach req) {
  auto found = daemon_->resolve(req.port, true);
  if (!found) co_return co_await write(error(std::move(found.error())));
  daemon::PortHandle handle = std::move(found->handle);
  if (found->adopted) co_await daemon_->rescan();

  daemon::link::start(handle.tx);
  {
    auto rx = handle.status;
    auto limit = clock_->now() + OPEN_WAIT;
    while (settling(rx.borrow().state) && !rx.sender_gone()) {
      auto r = co_await (rx.changed() || clock_->sleep_until(limit));
      if (r.index() == 1 || !std::get<0>(r)) break;
    }
  }

  zarv_store::LogReader reader(handle.dir);
  auto since = req.from;
  // Named, not a temporary inside co_await (g++ 12 destroys those twice).
  auto work = [reader, since] { return zarv_text::resolve(reader, since); };
  auto resolved = co_await zarv_rt::run_blocking(daemon_->pool(), std::move(work));
  uint64_t head = handle.status.borrow().head;
  // A port whose recording cannot be read (its status says why) is still watched live.
  if (!resolved && !handle.status.borrow().recording_stopped)
    co_return co_await write(error(resolved.error().display()));
  uint64_t start = resolved ? std::min(*resolved, head) : head;
  attachment_.reset();
  attachment_ = std::make_unique<Attachment>(handle, start, req.read_only, limits_.fan_out);
  {
    zarv_proto::PortInfo info = handle.info();
    attachment_->last_recording_stopped = info.recording_stopped;
    Reply attached = Reply::Attached{std::move(info), start, head};
    if (auto st = co_await write(attached); !st) co_return st;
  }
  status_ = handle.status;
  // Counted as not yet seen: the backlog starts flowing at once.
  status_->mark_changed();
  if (!events_) co_return co_await subscribe();
  co_return Status{};
}

asio::awaitable<Status> Conn::subscribe() {
  events_ = daemon_->events().subscribe();
  // A console that starts listening now also learns of the tickets opened before.
  // Named, not temporaries around co_await (g++ 12 destroys those twice).
  std::vector<zarv_proto::control::Ticket> open = daemon_->approvals()->list();
  for (auto& ticket : open) {
    if (!approvals::visible(ticket, caller_.ports)) continue;
    Reply r = Reply::Ticket{std::move(ticket)};
    if (auto st = co_await write(r); !st) co_return st;
  }
  co_return Status{};
}

namespace {

// Waits for the port's answer to one input and hands on what the person is to be told.
asio::awaitable<void> await_taken(actor::Ack::Receiver acked, std::shared_ptr<std::string> refused,
                                  zarv_rt::Bounded<std::optional<std::string>>::Sender taken) {
  auto got = co_await acked.recv();
  std::optional<std::string> told;
  if (!got) told = "what you typed did not reach the port: it went away";
  else if (!refused->empty()) told = std::move(*refused);
  (void)taken.try_send(std::move(told));
}

}  // namespace

asio::awaitable<Status> Conn::human_input(std::string bytes) {
  if (role_ == Role::Agent || !attachment_ || attachment_->read_only) co_return Status{};
  if (bytes.size() > MAX_INPUT_FRAME) co_return co_await write(error("input frame exceeds 64 KiB"));
  typed_ = true;
  auto refused = std::make_shared<std::string>();
  auto acked = daemon::link::human_input(attachment_->port.tx, std::move(bytes), refused);
  // Until the port has taken these, the person's next frames stay unread: their terminal
  // waits, and nothing they type is lost. Output and events go on meanwhile.
  input_waiting_ = true;
  auto ex = co_await asio::this_coro::executor;
  zarv_rt::spawn(ex, await_taken(std::move(acked), std::move(refused), input_taken_.first), "input taken").detach();
  co_return Status{};
}

asio::awaitable<Status> Conn::input_taken(std::optional<std::string> told) {
  input_waiting_ = false;
  if (!told) co_return Status{};
  co_return co_await write(error(std::move(*told)));
}

asio::awaitable<Status> Conn::status_changed() {
  if (!status_) co_return Status{};
  if (status_->sender_gone()) {
    attachment_.reset();
    status_.reset();
    co_return co_await write(error("port was removed"));
  }
  if (!attachment_) {
    status_->mark_unchanged();
    co_return Status{};
  }
  const auto& s = status_->borrow_and_update();
  zarv_proto::PortState state = s.state;
  uint64_t head = s.head;
  // A recording that stops or resumes is told like a state change: the console says so.
  if (!(state == attachment_->last_state) || s.recording_stopped != attachment_->last_recording_stopped) {
    attachment_->last_state = state;
    attachment_->last_recording_stopped = s.recording_stopped;
    Reply r = Reply::PortState{attachment_->port.info(), head};
    if (auto st = co_await write(r); !st) co_return st;
  }
  uint64_t before = attachment_->feeder.cursor();
  auto st = co_await feed();
  // Sent output (the echo, as a rule): the console queues with the others again.
  if (attachment_ && attachment_->feeder.cursor() != before) typed_ = false;
  co_return st;
}

asio::awaitable<Status> Conn::feed() {
  if (!attachment_ || !status_) co_return Status{};
  Attachment& a = *attachment_;
  a.feeder.begin(status_->borrow().head, a.port.attach_count ? a.port.attach_count->load() : 1);
  // Frames that follow on go out together; their bytes stay valid while the owners are held.
  std::vector<DataPiece>& batch = a.batch;
  std::vector<std::shared_ptr<const void>>& owners = a.batch_owners;
  batch.clear();
  owners.clear();
  size_t batched = 0;
  for (;;) {
    Feeder::Step step = a.feeder.step(clock_->now());
    if (auto* d = std::get_if<Feeder::Data>(&step)) {
      batch.push_back(DataPiece{d->position, d->bytes});
      owners.push_back(std::move(d->owner));
      batched += d->bytes.size();
      if (batched < MAX_BATCH) continue;
    }
    if (!batch.empty()) {
      // Not `cond ? co_await a : co_await b`: g++ 12 destroys that result twice.
      Status st;
      if (batch.size() == 1)
        st = co_await write_data(batch[0].position, batch[0].bytes);
      else
        st = co_await outbox_->data(std::span<const DataPiece>(batch));
      batch.clear();
      owners.clear();
      batched = 0;
      if (!st) co_return st;
    }
    if (auto* s = std::get_if<Feeder::Skipped>(&step)) {
      Reply r = Reply::Skipped{s->from, s->to, s->shared ? std::optional<std::string>("shared") : std::nullopt};
      if (auto st = co_await write(r); !st) co_return st;
    } else if (auto* disk = std::get_if<Feeder::Disk>(&step)) {
      auto work = [reader = a.reader, from = disk->from, want = disk->want] { return reader->read(from, want); };
      auto read = co_await zarv_rt::run_blocking(daemon_->pool(), std::move(work));
      if (!read) co_return fail(std::move(read.error()));
      a.feeder.read_done(std::move(*read));
    } else if (auto* done = std::get_if<Feeder::Done>(&step)) {
      // What is left waits for the console's next turn (feed_gap).
      if (done->more) status_->mark_changed();
      co_return Status{};
    }
  }
}

asio::awaitable<Status> Conn::watch(bool notifications) {
  if (notifications && !notice_) notice_ = std::make_unique<NoticeClaim>(daemon_->watchers());
  if (!notifications) notice_.reset();
  if (!next_tick_) {
    next_tick_ = clock_->now();
    if (!events_) {
      if (auto st = co_await subscribe(); !st) co_return st;
    }
  }
  overview_.forget();
  co_return Status{};
}

asio::awaitable<Status> Conn::tick() {
  auto now = clock_->now();
  *next_tick_ += limits_.tick;
  // Missed ticks are not made up in a burst.
  if (*next_tick_ < now) *next_tick_ = now + limits_.tick;
  Reply overview = Reply::Overview{daemon_->ports(), daemon_->recent_agents(), daemon_->frozen()};
  auto changed = overview_.pass(std::move(overview));
  if (!changed) co_return Status{};
  co_return co_await write(*changed);
}

asio::awaitable<Status> Conn::event(zarv_rt::Broadcast<Reply>::Item item) {
  if (auto* r = std::get_if<Reply>(&item)) {
    if (auto* t = std::get_if<Reply::Ticket>(&r->value); t && !approvals::visible(t->ticket, caller_.ports))
      co_return Status{};
    co_return co_await write(*r);
  }
  if (std::holds_alternative<zarv_rt::Closed>(item)) events_.reset();
  co_return Status{};
}

}  // namespace zarv_daemon::session
