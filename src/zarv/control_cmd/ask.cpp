#include "zarv/control_cmd/ask.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/fmt.h"
#include "base/utf8.h"
#include "zarv/term/raw_mode.h"

namespace zarv::control_cmd {

using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;

namespace {

constexpr unsigned char CTRL_C = 0x03;
constexpr unsigned char CTRL_D = 0x04;
constexpr unsigned char BACKSPACE = 0x08;
constexpr unsigned char DEL = 0x7F;

Status write_and_flush(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return zarv_base::fail_errno(errno ? errno : EIO);
  return {};
}

// One byte of standard input: the byte, nothing at the end of input, or the read's error.
Result<std::optional<unsigned char>> read_byte(int fd) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return zarv_base::fail_errno(errno);
  }
}

// explicit_bzero: a plain memset before a free may be optimised away.
void zero_secret_bytes(unsigned char* p, size_t n) {
  if (p && n) ::explicit_bzero(p, n);
}

Error cancelled() { return Error(ErrorKind::Interrupted, "cancelled"); }

}  // namespace

// --- HiddenEntry ---------------------------------------------------------------------------

void HiddenEntry::push(unsigned char byte) {
  if (size_ == capacity_) {
    size_t grown = capacity_ ? capacity_ * 2 : 64;
    auto bigger = std::make_unique<unsigned char[]>(grown);
    if (size_) std::memcpy(bigger.get(), bytes_.get(), size_);
    zero_secret_bytes(bytes_.get(), capacity_);
    bytes_ = std::move(bigger);
    capacity_ = grown;
  }
  bytes_[size_++] = byte;
}

HiddenEntry::Step HiddenEntry::feed(unsigned char byte) {
  switch (byte) {
    case CTRL_C:
      return Step::Cancelled;
    case CTRL_D:
      if (size_ == 0) return Step::Cancelled;
      push(byte);
      return Step::More;
    case BACKSPACE:
    case DEL:
      // One whole character goes: continuation bytes, then the byte that began it.
      while (size_ > 0) {
        unsigned char gone = bytes_[--size_];
        bytes_[size_] = 0;
        if ((gone & 0xC0) != 0x80) break;
      }
      return Step::More;
    case '\n':
    case '\r':
      return Step::Done;
    default:
      push(byte);
      return Step::More;
  }
}

std::string HiddenEntry::take() {
  std::string text =
      zarv_base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes_.get()), size_));
  wipe();
  return text;
}

void HiddenEntry::wipe() {
  zero_secret_bytes(bytes_.get(), capacity_);
  size_ = 0;
}

// --- the questions -------------------------------------------------------------------------

Result<std::string> ask(std::string_view prompt) {
  if (auto w = write_and_flush(prompt); !w) return fail(std::move(w.error()));
  // Byte by byte, so that nothing after the line is taken from the input that a later
  // question (or a secret read in raw mode) should see.
  std::string line;
  for (;;) {
    auto b = read_byte(STDIN_FILENO);
    if (!b) return fail(std::move(b.error()));
    if (!*b) break;
    line.push_back(static_cast<char>(**b));
    if (**b == '\n') break;
  }
  return std::string(zarv_base::trim(line));
}

Result<std::string> read_secret(int fd) {
  HiddenEntry entry;
  for (;;) {
    auto b = read_byte(fd);
    if (!b) return fail(std::move(b.error()));
    if (!*b) return fail(cancelled());
    switch (entry.feed(**b)) {
      case HiddenEntry::Step::More:
        continue;
      case HiddenEntry::Step::Cancelled:
        return fail(cancelled());
      case HiddenEntry::Step::Done:
        return entry.take();
    }
  }
}

Result<std::string> ask_hidden(std::string_view prompt) {
  if (auto w = write_and_flush(prompt); !w) return fail(std::move(w.error()));
  Result<std::string> answer;
  {
    auto raw = term::RawMode::enter();
    if (!raw) return fail(std::move(raw.error()).add_context("configuring terminal for hidden input"));
    // Standard input is read here alone while the secret is typed.
    flockfile(stdin);
    answer = read_secret(STDIN_FILENO);
    funlockfile(stdin);
  }  // the saved settings are back
  // The entry ends on this line whatever the outcome; a failed newline changes nothing.
  (void)write_and_flush("\n");
  return answer;
}

Status need_tty(std::string_view what, bool stdin_is_terminal) {
  if (stdin_is_terminal) return {};
  return fail(ErrorKind::InvalidInput, fmt::format("{} needs a person at a terminal", what));
}

Status need_tty(std::string_view what) { return need_tty(what, ::isatty(STDIN_FILENO) == 1); }

}  // namespace zarv::control_cmd
