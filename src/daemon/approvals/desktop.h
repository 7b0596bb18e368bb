#pragma once
// How the daemon reaches a person who is at the machine but not at a console: a desktop
// notification. There is no dialog here; a secret request stays open for a console instead.
//
//   desktop.notify("Zarv: approval needed", "bot#42 → board: reboot");
//
// The real one runs `notify-send` (found on PATH, started by argument vector, never through a
// shell) and reaps it on the blocking pool; without `notify-send` the notice becomes an info
// line in the daemon's log. Agent text in the body is marked by its callers (agent_text); the
// whole body has its control and hidden characters marked (zarv_base::replace_controls) and is
// escaped for the notification's markup.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace zarv_daemon::approvals {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Posts a notification and returns at once; a failure is silent.
  virtual void notify(std::string title, std::string body) = 0;
};

// notify-send through the pool; `path` is the search path (the PATH variable's value).
std::shared_ptr<Desktop> system_desktop(boost::asio::thread_pool& pool, std::string path);

// Records every notification instead of showing it (tests).
class RecordingDesktop : public Desktop {
 public:
  struct Notice {
    std::string title;
    std::string body;
  };
  void notify(std::string title, std::string body) override { notices.push_back({std::move(title), std::move(body)}); }
  std::vector<Notice> notices;
};

// An agent's text for a body (its name, its command): every character beyond printable ASCII
// marked, as on every approval; the body's own words around it stay as they are.
std::string agent_text(std::string_view text);

// `&`, `<` and `>` as entities: a notification body is markup.
std::string escape_markup(std::string_view text);

// The executable `name` in the directories of `path` (":"-separated), or nothing.
std::optional<std::string> find_program(std::string_view name, std::string_view path);

}  // namespace zarv_daemon::approvals
