#pragma once
// What the person's keystrokes mean in the console: bytes for the device, a Ctrl-T command,
// or a secret being typed hidden. Pure: the console feeds one byte at a time with the time
// of the read and acts on what comes back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarv::attach {

using Instant = std::chrono::steady_clock::time_point;

// A second Ctrl-T r confirms the reset when it comes within this time of the first.
inline constexpr std::chrono::seconds RESET_CONFIRM{3};

inline constexpr unsigned char CTRL_T = 20;

inline constexpr std::string_view HELP =
    "Ctrl-T then: q detach · b break · r reset (Ctrl-T r twice) · s status · u who · t timestamps · e local echo · "
    "y/a/n answer an agent (once/always/no) · ! take the console back · x freeze/thaw all agents · "
    "o observe/share · g let a waiting agent go · Ctrl-T sends Ctrl-T (holding Ctrl works too)";

enum class Cmd : uint8_t {
  Detach,
  Break,
  BreakRefused,  // read-only session
  Reset,         // the confirming second press
  ArmReset,
  ResetRefused,
  Status,
  Who,
  Timestamps,
  Echo,
  AnswerOnce,
  AnswerAlways,
  AnswerDeny,
  TakeBack,
  FreezeToggle,
  ObserveToggle,
  LetGo,
  Help,
  Unknown,
};

struct KeyCommand {
  Cmd cmd;
  unsigned char key;  // after the Ctrl-letter mapping
  // The typed bytes collected so far go to the device before the command acts, so that
  // keystrokes arrive in the order they were typed.
  bool send_first;
  bool operator==(const KeyCommand&) const = default;
};

// A secret entry ended: submitted with Enter, or declined with Esc or Ctrl-C. A bracketed paste
// (the terminal's ESC [200~ … ESC [201~) goes into the secret whole, its line ends left out: its
// ESC is no Esc key, and the person presses Enter.
struct SecretDone {
  uint64_t ticket;
  bool submit;
  std::string text;  // the secret (lossy UTF-8) when submitted; empty when declined
};

using KeyEvent = std::variant<std::monostate, KeyCommand, SecretDone>;

// The key a command byte names: Ctrl-letters (1 to 26 but Ctrl-T) as their lower-case letter.
unsigned char map_command_key(unsigned char b);
// The command of a key after Ctrl-T (Ctrl-T itself excepted: it is a byte for the device).
KeyCommand command_of(unsigned char key, bool read_only);

// Overwrites a string's bytes with zeros (the compiler may not drop it), then empties it.
void wipe(std::string& s);

class Keys {
 public:
  Keys();
  ~Keys();
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // One byte typed at `now`.
  KeyEvent feed(unsigned char b, Instant now, bool read_only);
  // After the last byte of a read: an ESC that ended it alone was the Esc key (a terminal sends
  // a key's or a paste's sequence in one write).
  KeyEvent end_chunk();

  // Bytes for the device collected since the last take.
  std::string take_typed();
  const std::string& typed() const { return typed_; }

  // Hidden entry of a secret for a ticket (one already in progress is dropped).
  void start_secret(uint64_t ticket);
  // Drops a secret entry (its bytes zeroed).
  void end_secret();
  std::optional<uint64_t> secret_ticket() const { return secret_ticket_; }
  size_t secret_size() const { return secret_.size(); }

  bool prefix = false;
  std::optional<Instant> reset_armed;

 private:
  std::string typed_;
  std::optional<uint64_t> secret_ticket_;
  std::string secret_;
  // In a secret entry: an ESC read (1), a control sequence under way (2) whose bytes after
  // "ESC [" are `sequence_`, or an SS3 key (3, "ESC O"); and whether a paste is under way.
  uint8_t escape_ = 0;
  std::string sequence_;
  bool pasting_ = false;

  KeyEvent feed_secret(unsigned char b);
};

}  // namespace zarv::attach
