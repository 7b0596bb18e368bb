/*
 * Runs one thread that sleeps in poll on three descriptors: a stop eventfd, a netlink socket for
 * kernel uevents and an inotify watch on the dev root. When either source wakes it, both are
 * drained and their findings merged into at most one callback per round. The watch function sets
 * up all descriptors before the thread starts, so changes after it returns are already being
 * queued. Destroying the Watcher signals the eventfd, which ends the loop.
 */
#include "serial/watch.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "serial/port.h"

namespace zarv_serial::watch {

using zarv_base::Error;
using zarv_serial::port::Fd;

bool is_tty_change(std::string_view msg) {
  bool tty = false, change = false;
  // From here on pos sits on the NUL in front of the next field. For
  // "add@/x\0ACTION=add\0SUBSYSTEM=tty\0" it goes 6, 17, 31, and the empty field after the last
  // NUL matches nothing. Both flags are collected over the whole message, so field order does not
  // matter.
  size_t pos = msg.find('\0');  // skip the "action@devpath" header
  while (pos != std::string_view::npos && pos < msg.size()) {
    size_t end = msg.find('\0', pos + 1);
    std::string_view field = msg.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    if (field == "SUBSYSTEM=tty") tty = true;
    if (field == "ACTION=add" || field == "ACTION=remove" || field == "ACTION=move") change = true;
    pos = end;
  }
  return tty && change;
}

namespace {

class Watcher final : public Watch {
 public:
  Watcher(Fd netlink, Fd inotify, Fd stop, std::function<void()> callback)
      : netlink_(std::move(netlink)), inotify_(std::move(inotify)), stop_(std::move(stop)),
        callback_(std::move(callback)) {
    // Started in the body, once the descriptors and the callback that run() uses are in place.
    thread_ = std::thread([this] { run(); });
  }

  ~Watcher() override {
    // An eventfd takes 8-byte writes; a nonzero value makes it readable and so wakes a poll that
    // has no timeout.
    uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // dropped from inside its own callback
    } else if (thread_.joinable()) {
      // run() uses the members, so they may be destroyed only after the thread has ended.
      thread_.join();
    }
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[3] = {{stop_.get(), POLLIN, 0}, {netlink_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
      int n = ::poll(fds, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is tested before the sources, so changes that arrive together with it cause no
      // further callback.
      if (fds[0].revents) return;
      // The single | is deliberate: || would skip the inotify drain after a netlink change, and
      // the leftover events would cause a second callback for the same batch.
      bool changed = drain_netlink() | drain_inotify();
      if (changed) callback_();
    }
  }

  bool drain_netlink() {
    bool changed = false;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(netlink_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {  // events were lost: assume a change
          changed = true;
          continue;
        }
        // The normal way out: an empty queue fails with EAGAIN instead of blocking.
        return changed;
      }
      if (n == 0) return changed;
      if (is_tty_change(std::string_view(buf, static_cast<size_t>(n)))) changed = true;
    }
  }

  bool drain_inotify() {
    bool changed = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return changed;
      // Records vary in length: a fixed header, then ev->len bytes of padded name. The offset must
      // advance by both to land on the next header.
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        // An overflow record carries no name, so the name test below would miss it; events were
        // lost, hence a change is assumed.
        if (ev->mask & IN_Q_OVERFLOW) changed = true;
        // Names starting with a dot are work files of whoever creates nodes.
        if (ev->len > 0 && ev->name[0] != '.' && ev->name[0] != '\0') changed = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  Fd netlink_, inotify_, stop_;
  std::function<void()> callback_;
  std::thread thread_;
};

}  // namespace

zarv_base::Result<std::unique_ptr<Watch>> watch(std::function<void()> callback) {
  return watch(std::move(callback), discovery::Roots::from_env());
}

zarv_base::Result<std::unique_ptr<Watch>> watch(std::function<void()> callback, const discovery::Roots& roots) {
  Fd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (!netlink) return zarv_base::fail(Error::from_errno(errno).add_context("uevent socket"));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's own uevents
  if (::bind(netlink.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return zarv_base::fail(Error::from_errno(errno).add_context("uevent socket"));
  }
  Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return zarv_base::fail(Error::from_errno(errno).add_context("inotify"));
  if (::inotify_add_watch(inotify.get(), roots.dev.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return zarv_base::fail(Error::from_errno(errno).add_context("cannot watch " + roots.dev));
  }
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return zarv_base::fail(Error::from_errno(errno).add_context("eventfd"));
  try {
    // The Watcher constructor starts a thread, and std::thread reports failure by throwing; the
    // handler turns that into an error result.
    return std::make_unique<Watcher>(std::move(netlink), std::move(inotify), std::move(stop), std::move(callback));
  } catch (const std::system_error& e) {
    return zarv_base::fail(zarv_base::Error::from_error_code(e.code()).add_context("cannot start the device watch"));
  }
}

}  // namespace zarv_serial::watch
