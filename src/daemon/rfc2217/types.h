#pragma once
// What an RFC 2217 client sent, as the codec hands it to the session: serial data and the
// COM-PORT commands, each with its payload already decoded.
#include <cstdint>
#include <string>
#include <variant>

namespace zarv_rfc2217::types {

// The COM-PORT-OPTION commands by the codes a client sends; the server answers each with its
// code plus SERVER_REPLY.
enum class ComPort : uint8_t {
  SIGNATURE = 0,
  SET_BAUDRATE = 1,
  SET_DATASIZE = 2,
  SET_PARITY = 3,
  SET_STOPSIZE = 4,
  SET_CONTROL = 5,
  NOTIFY_LINESTATE = 6,
  NOTIFY_MODEMSTATE = 7,
  FLOWCONTROL_SUSPEND = 8,
  FLOWCONTROL_RESUME = 9,
  SET_LINESTATE_MASK = 10,
  SET_MODEMSTATE_MASK = 11,
  PURGE_DATA = 12,
};
inline constexpr uint8_t SERVER_REPLY = 100;

// The code the server answers a command with.
constexpr uint8_t server_code(ComPort command) { return static_cast<uint8_t>(command) + SERVER_REPLY; }

// SET-PARITY value minus one; Other stands for an ask (0) and every value the RFC leaves unnamed.
enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4, Other = 5 };

// SET-STOPSIZE value minus one; Other stands for an ask (0) and every unnamed value.
enum class StopSize : uint8_t { One = 0, Two = 1, OneAndHalf = 2, Other = 3 };

// SET-CONTROL value capped at 13: 0 to 12 keep their RFC meanings, Other stands for 13 and up
// (inbound flow control and the rest).
enum class Control : uint8_t {
  AskFlow = 0,
  NoFlow = 1,
  XonXoffFlow = 2,
  HardwareFlow = 3,
  AskBreak = 4,
  BreakOn = 5,
  BreakOff = 6,
  AskDtr = 7,
  DtrOn = 8,
  DtrOff = 9,
  AskRts = 10,
  RtsOn = 11,
  RtsOff = 12,
  Other = 13,
};

// PURGE-DATA value minus one.
enum class Purge : uint8_t { Receive = 0, Transmit = 1, Both = 2 };

struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};
// 0 asks for the current rate.
struct SetBaudRate {
  uint32_t rate = 0;
  bool operator==(const SetBaudRate&) const = default;
};
// The value as received; 0 asks.
struct SetDataSize {
  uint8_t size = 0;
  bool operator==(const SetDataSize&) const = default;
};
struct SetParity {
  Parity parity = Parity::Other;
  bool operator==(const SetParity&) const = default;
};
struct SetStopSize {
  StopSize size = StopSize::Other;
  bool operator==(const SetStopSize&) const = default;
};
struct SetControl {
  Control value = Control::AskFlow;
  uint8_t raw = 0;  // the value byte as received, echoed back for values of 13 and up
  bool operator==(const SetControl&) const = default;
};
struct PurgeData {
  Purge which = Purge::Receive;
  bool operator==(const PurgeData&) const = default;
};
struct FlowControlSuspend {
  bool operator==(const FlowControlSuspend&) const = default;
};
struct FlowControlResume {
  bool operator==(const FlowControlResume&) const = default;
};
struct SetLinestateMask {
  uint8_t mask = 0;
  bool operator==(const SetLinestateMask&) const = default;
};
struct SetModemstateMask {
  uint8_t mask = 0;
  bool operator==(const SetModemstateMask&) const = default;
};
// Empty asks for the server's signature; otherwise the client's own signature text.
struct Signature {
  std::string text;
  bool operator==(const Signature&) const = default;
};
// The client polls the line state.
struct NotifyLinestate {
  bool operator==(const NotifyLinestate&) const = default;
};
// The client polls the modem state.
struct NotifyModemstate {
  bool operator==(const NotifyModemstate&) const = default;
};

using Event = std::variant<Data, SetBaudRate, SetDataSize, SetParity, SetStopSize, SetControl, PurgeData,
                           FlowControlSuspend, FlowControlResume, SetLinestateMask, SetModemstateMask, Signature,
                           NotifyLinestate, NotifyModemstate>;

}  // namespace zarv_rfc2217::types
