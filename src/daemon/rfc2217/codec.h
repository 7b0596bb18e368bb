#pragma once
// The server side of a Telnet connection that carries a serial port with the COM-PORT option
// (RFC 854, 856, 858, 2217), as a pure state machine: it reads and writes nothing and knows no
// port. One Server belongs to one network client. It settles option negotiation on its own and
// hands COM-PORT commands to its caller, who answers them with com_port_sb once the port has
// acted on them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rfc2217/types.h"

namespace zarv_rfc2217::server {

// Telnet bytes.
inline constexpr uint8_t IAC = 255;
inline constexpr uint8_t DONT = 254;
inline constexpr uint8_t DO = 253;
inline constexpr uint8_t WONT = 252;
inline constexpr uint8_t WILL = 251;
inline constexpr uint8_t SB = 250;
inline constexpr uint8_t SE = 240;

// Options.
inline constexpr uint8_t TRANSMIT_BINARY = 0;
inline constexpr uint8_t SUPPRESS_GO_AHEAD = 3;
inline constexpr uint8_t COM_PORT_OPTION = 44;

// The most subnegotiation bytes kept (option byte included); more make it overflow.
inline constexpr size_t MAX_SUBNEGOTIATION = 1024;

enum class OptionState : uint8_t { Off = 0, Requested = 1, On = 2 };

// The six option states in their stored order. "Local" is this server performing the option
// (its WILL side), "remote" the client performing it (the server's DO side).
enum class Slot : uint8_t { BinaryLocal = 0, BinaryRemote, SgaLocal, SgaRemote, ComPortLocal, ComPortRemote };

// What one feed call collects while it walks a chunk.
struct Sink {
  std::vector<types::Event> events;
  std::string run;    // data bytes not yet closed into a Data event
  std::string reply;  // negotiation answers, in the order their requests arrived

  // Closes the current data run, if any, into a Data event.
  void end_run();
};

// The result of one feed call: what the client sent and the bytes to answer it with.
struct Fed {
  std::vector<types::Event> events;
  std::string reply;
};

class Server {
 public:
  // The opening negotiation: offers and asks for every option still off. The first call gives
  // 18 bytes; later calls give nothing.
  std::string greeting();

  // Parses one chunk from the client. The parser state carries over, so commands and
  // subnegotiations may be split anywhere between chunks.
  Fed feed(std::string_view chunk);

  // Frames serial output for the client.
  std::string encode_data(std::string_view bytes) const;

  // NOTIFY-LINESTATE (106) / NOTIFY-MODEMSTATE (107) carrying state AND the client's mask, or
  // nothing while that mask is 0.
  std::optional<std::string> notify_linestate(uint8_t state) const;
  std::optional<std::string> notify_modemstate(uint8_t state) const;

  uint8_t linestate_mask() const { return linestate_mask_; }
  uint8_t modemstate_mask() const { return modemstate_mask_; }
  OptionState option(Slot slot) const { return options_[static_cast<size_t>(slot)]; }

 private:
  enum class Parse : uint8_t { Data, Iac, Verb, Sub, SubIac };

  void text_byte(Sink& sink, uint8_t byte);
  void command(Sink& sink, uint8_t byte);
  void negotiate(Sink& sink, uint8_t verb, uint8_t option);
  void store(uint8_t byte);
  void end_subnegotiation(Sink& sink);

  std::string sub_;  // option byte first; its storage is reused
  std::array<OptionState, 6> options_{};
  Parse parse_ = Parse::Data;
  uint8_t pending_verb_ = 0;
  bool sub_overflow_ = false;
  bool cr_seen_ = false;
  uint8_t linestate_mask_ = 0;
  uint8_t modemstate_mask_ = 255;
};

// One COM-PORT subnegotiation: IAC SB 44, the code, the payload with each 255 doubled, IAC SE.
std::string com_port_sb(uint8_t code, std::string_view payload);

}  // namespace zarv_rfc2217::server
