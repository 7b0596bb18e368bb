/*
 * Turns a notice into a notify-send process without holding up the caller. notify() marks the body
 * and posts a job to the pool; the job looks the program up on the search path, then starts it and
 * waits for it to end. The lookup is repeated for each notice, so a program installed later is
 * picked up.
 */
#include "daemon/approvals/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/log.h"
#include "base/utf8.h"

extern char** environ;

namespace zarv_daemon::approvals {

namespace {

// Starts the program and waits for it, on a pool thread; every failure is ignored.
void run_and_reap(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until the spawn
  // returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The daemon's sockets and recordings stay with the daemon.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Blocked and ignored signals are inherited across exec, so the child is given an empty mask and
  // default actions in place of the daemon's.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and default set above take effect only with their flags; SETSID also puts the child
  // in a session of its own.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  // No child exists after a failed spawn, so there is nothing to wait for.
  if (rc != 0) return;
  int status = 0;
  // Tries again when a signal interrupts the wait; giving up would leave a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class SystemDesktop : public Desktop {
 public:
  SystemDesktop(boost::asio::thread_pool& pool, std::string path) : pool_(&pool), path_(std::move(path)) {}

  void notify(std::string title, std::string body) override {
    // Agents write the body: a person deciding from it sees every hidden character.
    body = zarv_base::replace_controls(body);
    // The path is copied into the job, which may run after this object is gone.
    boost::asio::post(*pool_, [path = path_, title = std::move(title), body = std::move(body)] {
      auto program = find_program("notify-send", path);
      if (!program) {
        spdlog::info("notification (notify-send is not installed): {}: {}", title, body);
        return;
      }
      // The "--" keeps a title that begins with '-' from being read as an option. Only this copy
      // of the body is escaped; the log line above has it unescaped.
      run_and_reap(*program, {"notify-send", "--app-name=Zarv", "--", title, escape_markup(body)});
    });
  }

 private:
  boost::asio::thread_pool* pool_;
  std::string path_;
};

}  // namespace

std::string agent_text(std::string_view text) {
  return zarv_base::replace_controls(text, zarv_base::Marks::beyond_ascii);
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the '&' of an entity just written isn't escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> find_program(std::string_view name, std::string_view path) {
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty entry means the current directory; a daemon does not run programs from there.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // substr() has already taken the last entry when no colon is left. "/usr/bin::/bin" tries
    // /usr/bin, skips the empty entry and ends with /bin.
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

std::shared_ptr<Desktop> system_desktop(boost::asio::thread_pool& pool, std::string path) {
  return std::make_shared<SystemDesktop>(pool, std::move(path));
}

}  // namespace zarv_daemon::approvals
