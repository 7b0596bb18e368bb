/*
 * Turns one client's Telnet bytes into data and COM-PORT events plus negotiation answers, and
 * frames serial output and notifications for the way back. feed collects into a Sink that lives
 * for one call, while a half-read command, the option states and the masks stay in the Server
 * until the next chunk. greeting marks options as Requested, so the client's agreement is then
 * taken without a further answer. Binary mode decides how CR is treated: the client's side in
 * feed, this server's side in encode_data.
 */
#include "daemon/rfc2217/codec.h"

#include <cstring>
#include <utility>

namespace zarv_rfc2217::server {

namespace {

constexpr uint8_t CR = 13;
constexpr uint8_t LF = 10;
constexpr uint8_t NUL = 0;

// The slot of a known option on one side, or none for an option this server refuses.
std::optional<size_t> slot_of(uint8_t option, bool remote) {
  // The bases follow the order of Slot, local side first and remote right after it:
  // SUPPRESS_GO_AHEAD performed by the client gives 2 + 1 = 3, which is SgaRemote. Reordering Slot
  // would break this.
  size_t base;
  switch (option) {
    case TRANSMIT_BINARY: base = 0; break;
    case SUPPRESS_GO_AHEAD: base = 2; break;
    case COM_PORT_OPTION: base = 4; break;
    default: return std::nullopt;
  }
  return base + (remote ? 1 : 0);
}

void put_command(std::string& out, uint8_t verb, uint8_t option) {
  out.push_back(static_cast<char>(IAC));
  out.push_back(static_cast<char>(verb));
  out.push_back(static_cast<char>(option));
}

// `produced` tells the caller whether the returned event counts, since an unknown code or a
// payload that is too short still returns a default one. The masks are written here, so
// notifications follow a new mask before the caller has handled its event.
types::Event com_port_event(uint8_t code, std::string_view payload, uint8_t& linestate_mask,
                            uint8_t& modemstate_mask, bool& produced) {
  produced = true;
  // An empty payload also reads as 0, so the cases that would accept a 0 check for emptiness
  // themselves.
  const auto v = payload.empty() ? uint8_t{0} : static_cast<uint8_t>(payload[0]);
  switch (static_cast<types::ComPort>(code)) {
    case types::ComPort::SIGNATURE: return types::Signature{std::string(payload)};
    case types::ComPort::SET_BAUDRATE:
      if (payload.size() >= 4) {
        uint32_t rate = 0;
        // Most significant byte first: 0, 1, 194, 0 gives 115200. Bytes after the fourth are
        // ignored.
        for (size_t i = 0; i < 4; ++i) rate = (rate << 8) | static_cast<uint8_t>(payload[i]);
        return types::SetBaudRate{rate};
      }
      break;
    case types::ComPort::SET_DATASIZE:
      if (!payload.empty()) return types::SetDataSize{v};
      break;
    case types::ComPort::SET_PARITY:
      // The wire counts from 1 and the enum from 0, so 3 becomes 2. A 0 or anything above 5
      // becomes 5, which no valid value maps to.
      if (!payload.empty())
        return types::SetParity{static_cast<types::Parity>(v == 0 || v > 5 ? 5 : v - 1)};
      break;
    case types::ComPort::SET_STOPSIZE:
      if (!payload.empty())
        return types::SetStopSize{static_cast<types::StopSize>(v == 0 || v > 3 ? 3 : v - 1)};
      break;
    case types::ComPort::SET_CONTROL:
      // Values above 13 share one enum value; the raw byte travels along so that the answer can
      // still repeat it.
      if (!payload.empty()) return types::SetControl{static_cast<types::Control>(v > 13 ? 13 : v), v};
      break;
    case types::ComPort::NOTIFY_LINESTATE: return types::NotifyLinestate{};
    case types::ComPort::NOTIFY_MODEMSTATE: return types::NotifyModemstate{};
    case types::ComPort::FLOWCONTROL_SUSPEND: return types::FlowControlSuspend{};
    case types::ComPort::FLOWCONTROL_RESUME: return types::FlowControlResume{};
    case types::ComPort::SET_LINESTATE_MASK:
      if (!payload.empty()) {
        linestate_mask = v;
        return types::SetLinestateMask{v};
      }
      break;
    case types::ComPort::SET_MODEMSTATE_MASK:
      if (!payload.empty()) {
        modemstate_mask = v;
        return types::SetModemstateMask{v};
      }
      break;
    case types::ComPort::PURGE_DATA:
      // The range check also turns away an empty payload, which reads as 0.
      if (v >= 1 && v <= 3) return types::PurgeData{static_cast<types::Purge>(v - 1)};
      break;
    default: break;
  }
  produced = false;
  return {};
}

}  // namespace

void Sink::end_run() {
  if (run.empty()) return;
  events.emplace_back(types::Data{std::move(run)});
  // A moved-from string has unspecified contents, so it is emptied before the next run starts.
  run.clear();
}

std::string Server::greeting() {
  // Offer our side before asking for theirs, COM-PORT first: it is the option that matters.
  static constexpr std::array<std::pair<Slot, uint8_t>, 6> order{{
      {Slot::ComPortLocal, COM_PORT_OPTION},
      {Slot::ComPortRemote, COM_PORT_OPTION},
      {Slot::BinaryLocal, TRANSMIT_BINARY},
      {Slot::BinaryRemote, TRANSMIT_BINARY},
      {Slot::SgaLocal, SUPPRESS_GO_AHEAD},
      {Slot::SgaRemote, SUPPRESS_GO_AHEAD},
  }};
  std::string out;
  for (auto [slot, option] : order) {
    auto& state = options_[static_cast<size_t>(slot)];
    // An option the client has already switched on through feed is not offered again.
    if (state != OptionState::Off) continue;
    state = OptionState::Requested;
    // Odd slots are the client's side, which is asked with DO; even ones are ours, offered with
    // WILL.
    const bool remote = static_cast<size_t>(slot) % 2 == 1;
    put_command(out, remote ? DO : WILL, option);
  }
  return out;
}

// Plain data is taken in whole stretches and everything else one byte at a time. Leaving the loop
// in the middle of a command is fine, because parse_ and the pending bytes are members.
Fed Server::feed(std::string_view chunk) {
  Sink sink;
  const auto* p = reinterpret_cast<const uint8_t*>(chunk.data());
  const auto* end = p + chunk.size();
  while (p < end) {
    if (parse_ == Parse::Data) {
      // Ordinary data runs up to the next IAC.
      const auto* stop = static_cast<const uint8_t*>(std::memchr(p, IAC, static_cast<size_t>(end - p)));
      if (stop == nullptr) stop = end;
      if (stop != p) {
        if (option(Slot::BinaryRemote) == OptionState::On) {
          sink.run.append(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
          // Binary data has no line ends to fold; a CR remembered from text mode must not swallow
          // a later NUL or LF.
          cr_seen_ = false;
        } else {
          for (const auto* q = p; q < stop; ++q) text_byte(sink, *q);
        }
      }
      p = stop;
      if (p == end) break;
      parse_ = Parse::Iac;
      ++p;
      continue;
    }
    const uint8_t byte = *p++;
    switch (parse_) {
      case Parse::Data: break;  // handled above
      case Parse::Iac: command(sink, byte); break;
      case Parse::Verb:
        negotiate(sink, pending_verb_, byte);
        parse_ = Parse::Data;
        break;
      case Parse::Sub:
        if (byte == IAC) {
          parse_ = Parse::SubIac;
        } else {
          store(byte);
        }
        break;
      case Parse::SubIac:
        if (byte == SE) {
          end_subnegotiation(sink);
          parse_ = Parse::Data;
        } else if (byte == IAC) {
          // A doubled 255 inside the payload is one data byte, and the subnegotiation goes on.
          store(IAC);
          parse_ = Parse::Sub;
        } else {
          // Another command interrupts the subnegotiation, which is dropped.
          sub_.clear();
          // The byte is handled as if its IAC had come in plain data, so an SB here starts a new
          // subnegotiation at once.
          command(sink, byte);
        }
        break;
    }
  }
  // Data is handed over with its own chunk, so no Data event waits for the next call.
  sink.end_run();
  return Fed{std::move(sink.events), std::move(sink.reply)};
}

// A data byte from a client not in binary mode, which ends lines with CR NUL or CR LF: both
// stand for one CR.
void Server::text_byte(Sink& sink, uint8_t byte) {
  // The flag outlives the call, so a CR ending one chunk and an LF opening the next still give one
  // CR. CR CR gives two.
  if (cr_seen_ && (byte == NUL || byte == LF)) {
    cr_seen_ = false;
    return;
  }
  cr_seen_ = byte == CR;
  sink.run.push_back(static_cast<char>(byte));
}

// The byte after an IAC (outside a subnegotiation, or one that interrupts it).
void Server::command(Sink& sink, uint8_t byte) {
  switch (byte) {
    case IAC:
      sink.run.push_back(static_cast<char>(IAC));
      // The escaped 255 stands between the CR and whatever follows, so a NUL or LF after it is
      // data.
      cr_seen_ = false;
      parse_ = Parse::Data;
      break;
    case WILL:
    case WONT:
    case DO:
    case DONT:
      pending_verb_ = byte;
      parse_ = Parse::Verb;
      break;
    case SB:
      sub_.clear();
      // Cleared only here, so one oversized subnegotiation does not cost the next one.
      sub_overflow_ = false;
      parse_ = Parse::Sub;
      break;
    default:  // SE, NOP, DM, BRK, IP, AO, AYT, EC, EL, GA and the rest mean nothing here
      parse_ = Parse::Data;
      break;
  }
}

// WILL and WONT speak of the client's side, DO and DONT of ours. An answer goes out only when the
// request changes a settled state; answering a confirmation too could keep both ends replying to
// each other forever.
void Server::negotiate(Sink& sink, uint8_t verb, uint8_t option) {
  const bool remote = verb == WILL || verb == WONT;
  const auto slot = slot_of(option, remote);
  if (!slot) {
    // Only requests to switch on are refused; WONT and DONT agree with an option that is already
    // off.
    if (verb == WILL) put_command(sink.reply, DONT, option);
    if (verb == DO) put_command(sink.reply, WONT, option);
    return;
  }
  auto& state = options_[*slot];
  const bool yes = verb == WILL || verb == DO;
  if (yes) {
    // From Requested this is the client's yes to our own offer, so the state changes silently.
    if (state == OptionState::Off) put_command(sink.reply, remote ? DO : WILL, option);
    state = OptionState::On;
  } else {
    if (state == OptionState::On) put_command(sink.reply, remote ? DONT : WONT, option);
    state = OptionState::Off;
  }
}

void Server::store(uint8_t byte) {
  if (sub_.size() < MAX_SUBNEGOTIATION) {
    sub_.push_back(static_cast<char>(byte));
  } else {
    sub_overflow_ = true;
  }
}

void Server::end_subnegotiation(Sink& sink) {
  // A cut-off payload would decode as a wrong command, so all of it is dropped and no event tells
  // the caller.
  if (sub_overflow_) return;
  // Read whatever the COM-PORT option states are: clients send commands before the
  // negotiation has settled.
  if (sub_.size() < 2 || static_cast<uint8_t>(sub_[0]) != COM_PORT_OPTION) return;
  const auto code = static_cast<uint8_t>(sub_[1]);
  bool produced = false;
  auto event = com_port_event(code, std::string_view(sub_).substr(2), linestate_mask_, modemstate_mask_, produced);
  if (!produced) return;
  // Closes the data that arrived before the command, so the caller sees both in the order they
  // were sent.
  sink.end_run();
  sink.events.push_back(std::move(event));
}

std::string Server::encode_data(std::string_view bytes) const {
  std::string out;
  // Room for some doubled or padded bytes; more of them only make the string grow.
  out.reserve(bytes.size() + bytes.size() / 16 + 2);
  const bool binary = option(Slot::BinaryLocal) == OptionState::On;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    out.push_back(bytes[i]);
    if (byte == IAC) {
      // A lone 255 would be read as the start of a command.
      out.push_back(static_cast<char>(IAC));
    } else if (!binary && byte == CR && (i + 1 == bytes.size() || static_cast<uint8_t>(bytes[i + 1]) != LF)) {
      // A bare CR goes as CR NUL so the client does not take the next byte for part of it.
      out.push_back(static_cast<char>(NUL));
    }
  }
  return out;
}

std::optional<std::string> Server::notify_linestate(uint8_t state) const {
  if (linestate_mask_ == 0) return std::nullopt;
  // The mask only picks bits: a state with none of them set is still sent, as 0.
  const char masked = static_cast<char>(state & linestate_mask_);
  return com_port_sb(types::server_code(types::ComPort::NOTIFY_LINESTATE), std::string_view(&masked, 1));
}

std::optional<std::string> Server::notify_modemstate(uint8_t state) const {
  if (modemstate_mask_ == 0) return std::nullopt;
  const char masked = static_cast<char>(state & modemstate_mask_);
  return com_port_sb(types::server_code(types::ComPort::NOTIFY_MODEMSTATE), std::string_view(&masked, 1));
}

std::string com_port_sb(uint8_t code, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 8);
  out.push_back(static_cast<char>(IAC));
  out.push_back(static_cast<char>(SB));
  out.push_back(static_cast<char>(COM_PORT_OPTION));
  out.push_back(static_cast<char>(code));
  for (char c : payload) {
    out.push_back(c);
    // Without the doubling, a 255 in the payload, such as a full modem state, would be taken for
    // the start of IAC SE.
    if (static_cast<uint8_t>(c) == IAC) out.push_back(c);
  }
  out.push_back(static_cast<char>(IAC));
  out.push_back(static_cast<char>(SE));
  return out;
}

}  // namespace zarv_rfc2217::server
