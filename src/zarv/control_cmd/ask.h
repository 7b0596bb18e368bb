#pragma once
// Talking to the person at the terminal: a question answered by one line, a secret typed
// without echo, and the refusal to go on when nobody is there to answer.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarv::control_cmd {

// Prints the prompt (no newline), reads one line of standard input and returns it trimmed of
// white space; the end of input is an empty answer.
zarv_base::Result<std::string> ask(std::string_view prompt);

// Prints the prompt, then reads a secret with the terminal in raw mode (nothing echoed, Ctrl-C
// raises no signal). Ctrl-C, the end of input, or Ctrl-D before anything was typed give
// "cancelled". However it ends, the typed bytes are wiped, the terminal's saved settings come
// back and a newline is printed.
zarv_base::Result<std::string> ask_hidden(std::string_view prompt);

// Nothing when standard input is a terminal, else "{what} needs a person at a terminal".
zarv_base::Status need_tty(std::string_view what);
zarv_base::Status need_tty(std::string_view what, bool stdin_is_terminal);

// The typed bytes of a secret and what each new byte does to them. The storage grows by hand
// so that no copy of a secret is left behind in freed memory.
class HiddenEntry {
 public:
  enum class Step { More, Done, Cancelled };

  HiddenEntry() = default;
  HiddenEntry(const HiddenEntry&) = delete;
  HiddenEntry& operator=(const HiddenEntry&) = delete;
  ~HiddenEntry() { wipe(); }

  Step feed(unsigned char byte);
  // The bytes as text (invalid UTF-8 replaced); the storage is wiped.
  std::string take();
  // Overwrites the whole storage with zeros and forgets the bytes.
  void wipe();

  size_t size() const { return size_; }
  // The whole storage, used part and spare alike.
  std::span<const unsigned char> storage() const { return {bytes_.get(), capacity_}; }

 private:
  void push(unsigned char byte);
  std::unique_ptr<unsigned char[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The reading part of ask_hidden on a descriptor as it is: bytes until Enter, a cancel or the
// end; interrupted reads are retried. The bytes are wiped before it returns.
zarv_base::Result<std::string> read_secret(int fd);

}  // namespace zarv::control_cmd
