#include "zarv/term/raw_mode.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>

namespace zarv::term {

namespace {

std::optional<termios> saved;
// What the signal handlers read: a copy that is complete before `have_saved` is set.
termios saved_for_signals{};
std::atomic<bool> have_saved{false};
std::terminate_handler previous_terminate = nullptr;

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void on_fatal_signal(int sig) {
  int keep = errno;
  restore_original();
  errno = keep;
  // The handler was installed to run once: the default action follows.
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  restore_original();
  if (previous_terminate) previous_terminate();
  std::abort();
}

void install_hooks() {
  previous_terminate = std::set_terminate(on_terminate);
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : FATAL_SIGNALS) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

const std::optional<termios>& original() { return saved; }

void restore_original() {
  if (!have_saved.load(std::memory_order_acquire)) return;
  // The result does not matter: there is nothing better to do when this fails.
  (void)::tcsetattr(0, TCSANOW, &saved_for_signals);
}

zarv_base::Result<RawMode> RawMode::enter() {
  termios now{};
  if (::tcgetattr(0, &now) != 0) return zarv_base::fail_errno(errno);
  if (!saved) {
    saved = now;
    saved_for_signals = now;
    have_saved.store(true, std::memory_order_release);
    install_hooks();
  }
  termios raw = now;
  ::cfmakeraw(&raw);
  if (::tcsetattr(0, TCSANOW, &raw) != 0) return zarv_base::fail_errno(errno);
  return RawMode();
}

RawMode::~RawMode() {
  if (active_) restore_original();
}

}  // namespace zarv::term
