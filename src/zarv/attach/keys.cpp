#include "zarv/attach/keys.h"

#include <string.h>

#include "base/utf8.h"

namespace zarv::attach {

namespace {
// Room for any secret a person types, so the buffer never moves (and leaves no copies behind).
constexpr size_t SECRET_ROOM = 4096;
}  // namespace

void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

unsigned char map_command_key(unsigned char b) {
  if (b >= 1 && b <= 26 && b != CTRL_T) return static_cast<unsigned char>(b + 96);
  return b;
}

KeyCommand command_of(unsigned char key, bool read_only) {
  auto make = [key](Cmd c, bool first) { return KeyCommand{c, key, first}; };
  switch (key) {
    case 'q': case 'Q': return make(Cmd::Detach, true);
    case 'b': case 'B': return make(read_only ? Cmd::BreakRefused : Cmd::Break, true);
    case 'r': case 'R': return make(read_only ? Cmd::ResetRefused : Cmd::Reset, true);
    case 's': case 'S': return make(Cmd::Status, false);
    case 'u': case 'U': return make(Cmd::Who, true);
    case 't': case 'T': return make(Cmd::Timestamps, false);
    case 'e': case 'E': return make(Cmd::Echo, false);
    case 'y': case 'Y': return make(Cmd::AnswerOnce, true);
    case 'a': case 'A': return make(Cmd::AnswerAlways, true);
    case 'n': case 'N': return make(Cmd::AnswerDeny, true);
    case '!': case '1': return make(Cmd::TakeBack, true);
    case 'x': case 'X': return make(Cmd::FreezeToggle, true);
    case 'o': case 'O': return make(Cmd::ObserveToggle, true);
    case 'g': case 'G': return make(Cmd::LetGo, true);
    case 'h': case 'H': case '?': return make(Cmd::Help, false);
    default: return make(Cmd::Unknown, false);
  }
}

Keys::Keys() { secret_.reserve(SECRET_ROOM); }

Keys::~Keys() { end_secret(); }

std::string Keys::take_typed() {
  std::string out;
  out.swap(typed_);
  return out;
}

void Keys::start_secret(uint64_t ticket) {
  end_secret();
  secret_ticket_ = ticket;
}

void Keys::end_secret() {
  if (!secret_.empty()) ::explicit_bzero(secret_.data(), secret_.size());
  secret_.clear();
  secret_ticket_.reset();
  escape_ = 0;
  sequence_.clear();
  pasting_ = false;
}

KeyEvent Keys::end_chunk() {
  if (!secret_ticket_ || escape_ != 1 || pasting_) return std::monostate{};
  uint64_t ticket = *secret_ticket_;
  end_secret();
  return SecretDone{ticket, false, {}};
}

KeyEvent Keys::feed_secret(unsigned char b) {
  uint64_t ticket = *secret_ticket_;
  auto add = [this](unsigned char c) {
    if (secret_.size() < secret_.capacity()) secret_.push_back(static_cast<char>(c));
  };
  if (escape_ == 3) {
    escape_ = 0;  // the key an SS3 (ESC O) names
    return std::monostate{};
  }
  if (escape_ == 1) {
    if (b == '[') {
      escape_ = 2;
      sequence_.clear();
      return std::monostate{};
    }
    if (b == 'O' && !pasting_) {
      escape_ = 3;
      return std::monostate{};
    }
    escape_ = 0;
    // Inside a paste an ESC that starts no sequence is the paste's own byte; outside it was the
    // Esc key, and this byte is typed after it.
    if (!pasting_) {
      end_secret();
      if (b == CTRL_T) prefix = true;
      else typed_.push_back(static_cast<char>(b));
      return SecretDone{ticket, false, {}};
    }
    add(0x1b);
  }
  if (escape_ == 2) {
    if (b >= 0x20 && b <= 0x3f && sequence_.size() < 16) {
      sequence_.push_back(static_cast<char>(b));
      return std::monostate{};
    }
    escape_ = 0;
    if (sequence_ == "200" && b == '~') pasting_ = true;
    else if (sequence_ == "201" && b == '~') pasting_ = false;
    // Any other key's sequence (an arrow, a function key) is no part of a secret.
    sequence_.clear();
    return std::monostate{};
  }
  if (b == 27) {
    escape_ = 1;
    return std::monostate{};
  }
  if (pasting_) {
    // A pasted line's end is not the person's Enter.
    if (b != '\n' && b != '\r') add(b);
    return std::monostate{};
  }
  switch (b) {
    case 3:
      end_secret();
      return SecretDone{ticket, false, {}};
    case '\n':
    case '\r': {
      SecretDone done{ticket, true, zarv_base::lossy_utf8(secret_)};
      end_secret();
      return done;
    }
    case 8:
    case 127:
      // The whole last character goes: continuation bytes, then the byte that leads them.
      while (!secret_.empty()) {
        unsigned char last = static_cast<unsigned char>(secret_.back());
        secret_.back() = '\0';
        secret_.pop_back();
        if ((last & 0xC0) != 0x80) break;
      }
      return std::monostate{};
    default:
      add(b);
      return std::monostate{};
  }
}

KeyEvent Keys::feed(unsigned char b, Instant now, bool read_only) {
  if (secret_ticket_) return feed_secret(b);
  if (prefix) {
    prefix = false;
    unsigned char key = map_command_key(b);
    if (key == CTRL_T) {
      typed_.push_back(static_cast<char>(CTRL_T));
      return std::monostate{};
    }
    KeyCommand c = command_of(key, read_only);
    if (c.cmd == Cmd::Reset) {
      // A clock that went backwards counts as within the time.
      if (reset_armed && (now < *reset_armed || now - *reset_armed < RESET_CONFIRM)) {
        reset_armed.reset();
      } else {
        reset_armed = now;
        c.cmd = Cmd::ArmReset;
      }
    }
    return c;
  }
  if (b == CTRL_T) {
    prefix = true;
    return std::monostate{};
  }
  typed_.push_back(static_cast<char>(b));
  return std::monostate{};
}

}  // namespace zarv::attach
