/*
 * Turns bytes and codec events into plain text and runs input through a server, so a test can
 * compare strings instead of structs. feed_all passes the chunks to one server in order and
 * gathers the events and reply bytes into an Outcome. merged then evens out the difference that
 * chunk cuts make to data runs, and show prints the result. B builds the raw input, and escaped
 * keeps unprintable bytes readable in the printed form.
 */
#pragma once
// Byte building and a readable form of events, so tables state inputs and expectations plainly.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "base/fmt.h"
#include "daemon/rfc2217/codec.h"

namespace rfc2217_test {

namespace types = zarv_rfc2217::types;

// Telnet command bytes.
inline constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240, NOP = 241;

// Raw bytes from numbers.
inline std::string B(std::initializer_list<int> bytes) {
  std::string out;
  // The cast keeps the low eight bits, so 255 becomes the byte 0xff even where char is signed.
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Printable ASCII stays as it is, everything else as \xNN.
inline std::string escaped(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Quote and backslash are escaped too, as \x22 and \x5c, because show puts the text between
    // quotes and a bare one could be misread.
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// The visitor has no catch-all, so a new kind of event does not compile until it is given a form
// here. Enum values print as their numbers.
inline std::string show(const types::Event& event) {
  struct V {
    std::string operator()(const types::Data& e) { return "Data \"" + escaped(e.bytes) + "\""; }
    std::string operator()(const types::SetBaudRate& e) { return fmt::format("SetBaudRate {}", e.rate); }
    std::string operator()(const types::SetDataSize& e) { return fmt::format("SetDataSize {}", e.size); }
    std::string operator()(const types::SetParity& e) {
      return fmt::format("SetParity {}", static_cast<int>(e.parity));
    }
    std::string operator()(const types::SetStopSize& e) {
      return fmt::format("SetStopSize {}", static_cast<int>(e.size));
    }
    std::string operator()(const types::SetControl& e) {
      return fmt::format("SetControl {} {}", static_cast<int>(e.value), e.raw);
    }
    std::string operator()(const types::PurgeData& e) {
      return fmt::format("PurgeData {}", static_cast<int>(e.which));
    }
    std::string operator()(const types::FlowControlSuspend&) { return "FlowControlSuspend"; }
    std::string operator()(const types::FlowControlResume&) { return "FlowControlResume"; }
    std::string operator()(const types::SetLinestateMask& e) { return fmt::format("SetLinestateMask {}", e.mask); }
    std::string operator()(const types::SetModemstateMask& e) {
      return fmt::format("SetModemstateMask {}", e.mask);
    }
    std::string operator()(const types::Signature& e) { return "Signature \"" + escaped(e.text) + "\""; }
    std::string operator()(const types::NotifyLinestate&) { return "NotifyLinestate"; }
    std::string operator()(const types::NotifyModemstate&) { return "NotifyModemstate"; }
  };
  return std::visit(V{}, event);
}

// Events joined by " | ".
inline std::string show(const std::vector<types::Event>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += " | ";
    out += show(e);
  }
  return out;
}

// Adjacent Data events joined: a cut between chunks also cuts a data run.
inline std::vector<types::Event> merged(const std::vector<types::Event>& events) {
  std::vector<types::Event> out;
  for (const auto& e : events) {
    const auto* d = std::get_if<types::Data>(&e);
    // Looked up afresh for each event, since push_back may move the vector's elements. Data "a",
    // Data "b", SetBaudRate 9600, Data "c" becomes Data "ab", SetBaudRate 9600, Data "c".
    auto* last = out.empty() ? nullptr : std::get_if<types::Data>(&out.back());
    if (d && last) {
      last->bytes += d->bytes;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// Everything the server produced for a sequence of chunks.
struct Outcome {
  std::vector<types::Event> events;
  std::string reply;
};

// The server is the caller's and keeps its state between chunks and after the call. Comparing two
// ways of cutting the same input therefore takes a new server for each.
inline Outcome feed_all(zarv_rfc2217::server::Server& server, const std::vector<std::string>& chunks) {
  Outcome out;
  for (const auto& chunk : chunks) {
    auto fed = server.feed(chunk);
    for (auto& e : fed.events) out.events.push_back(std::move(e));
    out.reply += fed.reply;
  }
  return out;
}

}  // namespace rfc2217_test
