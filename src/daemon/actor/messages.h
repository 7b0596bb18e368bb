#pragma once
// The messages a port actor answers, and what they carry. Whoever talks to an actor, and the
// actor's own parts, include this rather than actor.h.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/kinds.h"
#include "config/port_settings.h"
#include "config/sequence.h"
#include "proto/control.h"
#include "rt/bounded.h"
#include "rt/mailbox.h"
#include "rt/oneshot.h"
#include "rt/semaphore.h"
#include "serial/discovery.h"

namespace zarv_daemon::actor {

using zarv_proto::control::Context;
using zarv_proto::control::Mode;
using zarv_proto::control::TxnResult;
using zarv_proto::control::TxnStatus;

// An acknowledgement that carries nothing.
using Ack = zarv_rt::Oneshot<std::monostate>;
// A borrower's line-control acknowledgement: whether the device took the operation (a speed
// the driver refused is answered with the speed still in force).
using ControlAck = zarv_rt::Oneshot<bool>;
// Success, or an error text for the requester.
using Outcome = std::expected<void, std::string>;
using OutcomeReply = zarv_rt::Oneshot<Outcome>;
// The id the actor gave a loan it granted, or an error text for the requester. The later
// messages of that loan carry the id.
using LendOutcome = std::expected<uint64_t, std::string>;
using LendReply = zarv_rt::Oneshot<LendOutcome>;
// Byte chunks lent out to a channel borrower.
using LoanChannel = zarv_rt::Bounded<std::string>;

// Byte credits held by one chunk of output on its way from the read loop to the actor: one
// unit per byte, given back when dropped.
struct Credits {
  std::shared_ptr<zarv_rt::Semaphore> sem;  // declared first: outlives the permit
  zarv_rt::Semaphore::Permit permit;
};

// The alternatives of ControlOp and TxnKind, declared outside their variants so that their
// default member values are complete where the variants need them.
namespace ops {
// The line speed alone, any value (1200 included).
struct SetSpeed {
  uint32_t baud = 0;
};
// DTR and RTS: nullopt keeps, true raises, false lowers.
struct Lines {
  std::optional<bool> dtr;
  std::optional<bool> rts;
};
struct Break {
  bool on = false;
};
// Both: input and output queues; input only: the input queue; otherwise the output queue.
struct Purge {
  bool input = false;
  bool output = false;
};
struct Sequence {
  sequence::Sequence steps;
};

// A command line; its output is captured until the console shows a prompt again.
struct Exec {
  std::string command;
  std::chrono::milliseconds timeout{30000};
  uint64_t max_bytes = 0;  // budget of the output text
  bool exit_code = false;  // the caller wants the exit status
};
// Bytes typed into the console.
struct Send {
  std::string bytes;
  std::string text;             // the input as the caller gave it, for display
  std::string_view input_kind;  // "send_line", "send_raw" or "ctrl" (static text)
  bool eol = false;             // append the port's line ending
};
// The port's reset (or boot-loader) line-control sequence.
struct Reset {
  bool bootloader = false;
};
// A secret a person typed; never shown, journaled as "(hidden)".
struct Secret {
  std::string text;
};
}  // namespace ops

// A line-control operation of a channel borrower.
struct ControlOp {
  using SetSpeed = ops::SetSpeed;
  using Lines = ops::Lines;
  using Break = ops::Break;
  using Purge = ops::Purge;
  using Sequence = ops::Sequence;
  using Variant = std::variant<SetSpeed, Lines, Break, Purge, Sequence>;
  Variant value;

  ControlOp() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&> && (!std::is_same_v<std::decay_t<A>, ControlOp>)
  ControlOp(A&& a) : value(std::forward<A>(a)) {}
};

// What a transaction does.
// Why a reset cannot run on a port without the sequence it asks for (`bootloader` or `reset`).
std::string no_sequence_reason(bool bootloader);

struct TxnKind {
  using Exec = ops::Exec;
  using Send = ops::Send;
  using Reset = ops::Reset;
  using Secret = ops::Secret;
  using Variant = std::variant<Exec, Send, Reset, Secret>;
  Variant value;

  TxnKind() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&> && (!std::is_same_v<std::decay_t<A>, TxnKind>)
  TxnKind(A&& a) : value(std::forward<A>(a)) {}

  // What the journal and the agent-activity notice show: the command, the send text,
  // nothing for a reset, "(hidden)" for a secret.
  std::string payload() const;
  // "exec", the send's input kind, "reset" or "bootloader", "secret".
  std::string word() const;
};

using TxnReply = zarv_rt::Oneshot<TxnResult>;

// How far a running write has come, shared by the actor with whoever waits for its result: a
// line still going out to the board is not given up on, however long it takes.
struct WriteProgress {
  bool writing = false;  // bytes of the line are still to go out
  uint64_t taken = 0;    // bytes the kernel took for the device so far
};

// One submitted transaction.
struct TxnRequest {
  std::optional<uint64_t> generation;  // Status.generation as the submitter saw it; none for a person
  std::string principal;
  std::string decision;  // the allowing decision, journaled only ("human" for a person)
  TxnKind kind;
  TxnReply::Sender reply;
  bool agent = false;      // subject to the agent checks, cancellations and notices
  bool start_now = false;  // start at the head without waiting for the person (people's requests)
  std::shared_ptr<WriteProgress> progress;  // may be empty
};

// The messages of a port actor, in this order.
struct ActorMsg {
  // The device the daemon's rescan matched to the port (none: no device), and a reason the
  // port must not be opened (for example several devices match).
  struct Device {
    std::unique_ptr<zarv_serial::discovery::SerialNode> node;
    std::optional<std::string> problem;
  };
  // Open the port and keep it open (before the port is lent through a channel).
  struct Start {};
  // A person's keystrokes; `done` is signalled once they were handled (dropped when the
  // sender stopped waiting): at once, or once there was room for them. `refused`, when given,
  // is filled before that with what the person is told of bytes that could not be sent.
  struct HumanInput {
    std::string bytes;
    Ack::Sender done;
    std::shared_ptr<std::string> refused = nullptr;
  };
  // A person's 250 ms break.
  struct Break {};
  // New compiled settings.
  struct Settings {
    std::unique_ptr<config::PortSettings> settings;
  };
  struct Submit {
    std::unique_ptr<TxnRequest> request;
  };
  struct SetMode {
    Mode mode;
  };
  // Refuses the agent for 600 s and ends its work.
  struct Revoke {
    std::string principal;
  };
  struct GrantFloor {
    std::string principal;
    uint64_t until = 0;  // whole seconds since the UNIX epoch
    uint64_t generation = 0;
    OutcomeReply::Sender reply;
  };
  struct ReleaseFloor {
    std::string principal;
    OutcomeReply::Sender reply;
  };
  struct Freeze {
    bool frozen = false;
  };
  struct TakeBack {};
  struct StartNow {};
  // Lends the device itself: the actor closes it until ReturnLoan. A lend whose answer
  // nobody takes any more is returned at once.
  struct Lend {
    std::string borrower;
    LendReply::Sender reply;
  };
  // Lends the open port through channels: output goes to `data`.
  struct LendChannel {
    std::string borrower;
    LoanChannel::Sender data;
    LendReply::Sender reply;
  };
  struct LoanWrite {
    std::string bytes;
    uint64_t id = 0;
    Ack::Sender done;
  };
  struct LoanControl {
    ControlOp op;
    uint64_t id = 0;
    ControlAck::Sender done;
  };
  struct EndLoan {
    uint64_t id = 0;
  };
  struct ReturnLoan {
    uint64_t id = 0;
  };
  // One journal event.
  struct Event {
    std::string kind;
    std::optional<std::string> detail;
  };
  // Ends the actor; `ack` is always signalled.
  struct Stop {
    Ack::Sender ack;
  };
  // Output read from the device (sent by the actor's read loop).
  struct Data {
    std::string bytes;
    Credits permit;
    uint64_t generation = 0;
    int64_t time = 0;  // ns since the UNIX epoch
  };
  // The device failed (sent by the read loop and the write path).
  struct ReadFailed {
    std::string reason;
    uint64_t generation = 0;
  };
  // Sent by the actor to itself: a timer instant came (reopen or transaction wake-up).
  struct Wake {};
  // Sent by the actor to itself once a second, while something is due (a flush, a
  // transaction, a delegation running out ...).
  struct Interval {};
  // Sent by the actor to itself: the device of that open became writable.
  struct Writable {
    uint64_t generation = 0;
  };

  using Variant = std::variant<Device, Start, HumanInput, Break, Settings, Submit, SetMode, Revoke, GrantFloor,
                               ReleaseFloor, Freeze, TakeBack, StartNow, Lend, LendChannel, LoanWrite,
                               LoanControl, EndLoan, ReturnLoan, Event, Stop, Data, ReadFailed, Wake, Interval,
                               Writable>;
  Variant value;

  // From one of the kinds. This and moving and destroying a message are compiled once, in
  // actor.cpp, rather than in every file that sends messages.
  template <zarv_base::KindOf<Variant> A>
  ActorMsg(A a) : value(make_kind(zarv_base::kind_index<A, Variant>, &a)) {}
  ActorMsg(ActorMsg&&) noexcept;
  ActorMsg& operator=(ActorMsg&&) noexcept;
  ~ActorMsg();

 private:
  static Variant make_kind(size_t index, void* p);
};

using Mailbox = zarv_rt::Mailbox<ActorMsg>;

}  // namespace zarv_daemon::actor
