// `zarv unstick`: stopping the processes that keep serial devices from the daemon.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/fmt.h"
#include "base/utf8.h"
#include "rt/blocking.h"
#include "zarv/control_cmd/ask.h"
#include "zarv/ls/labels.h"
#include "zarv/ls/ls.h"
#include "zarv/ls/scan.h"
#include "zarv/ls/unstick_plan.h"
#include "zarv/ls/view.h"

namespace zarv::ls {

namespace {

using namespace std::chrono_literals;

// Each stop waits this long after SIGTERM, and again after SIGKILL.
constexpr std::chrono::milliseconds GRACE = 2s;

// Flushes on every call, so a line is visible before the wait that follows it, and a closed output
// ends the command before the next process is stopped. A short write counts as a failure.
zarv_base::Status say(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return zarv_base::fail(zarv_base::Error::from_errno(errno).add_context("writing to standard output"));
  return {};
}

// A clock set before 1970 gives a negative count, which the cast alone would turn into an enormous
// time; it becomes 0.
uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// The prompt, then one line of standard input; the end of input is no.
zarv_base::Result<bool> confirm(std::string_view prompt) {
  auto line = control_cmd::ask(prompt);
  if (!line) return zarv_base::fail(std::move(line.error()));
  // Checked before the answer is judged: bytes that are not UTF-8 end the command with an error,
  // they do not count as a no.
  if (!zarv_base::is_valid_utf8(*line))
    return zarv_base::fail(zarv_base::ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return is_yes(*line);
}

// The pointers lead into `hs`, which must outlive them and not be resized meanwhile. unstick()
// keeps each Split in its frame to the end for this reason.
std::vector<const Holder*> pointers(const std::vector<Holder>& hs) {
  std::vector<const Holder*> out;
  for (const Holder& h : hs) out.push_back(&h);
  return out;
}

// The holders of the wanted paths (all when none were named), the daemon's apart.
struct Split {
  // Named in the text output, but never offered for stopping.
  std::vector<Holder> daemon;
  // The candidates for stopping and, after the second scan, what decides the exit status.
  std::vector<Holder> others;
};
// Copies the holders out, so the result does not depend on the scan. Each holder is tested once,
// so a path listed twice in `wanted` does no harm.
Split split(const zarv_serial::holders::Scan& scan, const std::optional<std::vector<std::string>>& wanted,
            std::optional<uint32_t> daemon_pid) {
  Split s;
  for (const Holder& h : scan.holders) {
    if (wanted && std::find(wanted->begin(), wanted->end(), h.path) == wanted->end()) continue;
    (is_zarv_daemon(h, daemon_pid) ? s.daemon : s.others).push_back(h);
  }
  return s;
}

}  // namespace

// Scans, stops and scans again. Enumerating, scanning and stopping run on the `blocking` pool,
// which leaves the coroutine's executor free. Returns 0 when nothing but the daemon holds the
// wanted devices at the end, 1 when something still does or nothing was stopped for want of --yes.
boost::asio::awaitable<zarv_base::Result<uint8_t>> unstick(zarv_proto::Paths paths, std::vector<std::string> names,
                                                           bool yes, bool json, boost::asio::thread_pool& blocking) {
  auto discover = [] { return zarv_serial::discovery::enumerate(); };
  auto nodes = co_await zarv_rt::run_blocking(blocking, discover);
  if (!nodes) co_return zarv_base::fail(std::move(nodes.error()));
  DaemonView view = co_await daemon_view(paths);
  // Ends here, before anything is stopped: a daemon may be running whose pid is not known, and
  // split() needs that pid.
  if (auto* u = std::get_if<Unavailable>(&view)) co_return zarv_base::fail(std::move(u->error));
  std::vector<zarv_proto::PortInfo> ports;
  std::optional<uint32_t> daemon_pid;
  if (auto* r = std::get_if<Running>(&view)) {
    ports = std::move(r->ports);
    daemon_pid = r->pid;
  }
  // The configuration names ports only while the daemon names none; a file that does not load
  // leaves such names unresolved.
  std::optional<zarv_daemon::config::Config> config;
  if (!names.empty() && ports.empty())
    if (auto loaded = zarv_daemon::config::Config::load(paths.config.string())) config = std::move(*loaded);
  const std::string dev_root = zarv_serial::discovery::Roots::from_env().dev;
  // Two layers: an error is a name that matches nothing, while a value holding nullopt means no
  // names were given and every device counts.
  auto wanted = wanted_paths(names, *nodes, ports, config ? &*config : nullptr, dev_root);
  if (!wanted) co_return zarv_base::fail(std::move(wanted.error()));

  // Both scans go over the same nodes, so the second answers for exactly the devices of the first.
  // `nodes` lives in this frame until both are done.
  auto scan_all = [&nodes] { return rescan(*nodes); };
  zarv_serial::holders::Scan first = co_await zarv_rt::run_blocking(blocking, scan_all);
  Split found = split(first, *wanted, daemon_pid);
  std::string out;
  // With --json standard output carries the document alone, so the daemon's holds are left out.
  if (!json)
    for (const Holder& h : found.daemon)
      out += fmt::format("{} \u2190 the zarv daemon (that's Zarv holding it for you; left alone)\n", short_text(h.path));

  const std::vector<const Holder*> others = pointers(found.others);
  if (others.empty()) {
    if (json) {
      out = unstick_json({}, {}, {});
    } else {
      out += fmt::format("Nothing else holds {}.\n", names.empty() ? "a serial port" : "those ports");
      if (first.denied > 0)
        out += "(Processes of other users, e.g. `sudo screen`, are visible only with `sudo zarv unstick`.)\n";
    }
    if (auto st = say(out); !st) co_return zarv_base::fail(std::move(st.error()));
    co_return uint8_t{0};
  }

  const auto groups = by_process(others);
  const uint64_t now = unix_now();
  // --json never asks. Without --yes it reports each holder as still held and nothing as stopped.
  if (!yes && json) {
    if (auto st = say(unstick_json(others, {}, others)); !st) co_return zarv_base::fail(std::move(st.error()));
    co_return uint8_t{1};
  }
  // The answer would come from standard input, so that is the stream tested. The processes are
  // still listed.
  if (!yes && !::isatty(STDIN_FILENO)) {
    for (const auto& g : groups) out += describe_process(g, now);
    out += "Not stopping anything without a terminal; re-run with --yes.\n";
    if (auto st = say(out); !st) co_return zarv_base::fail(std::move(st.error()));
    co_return uint8_t{1};
  }
  // Brings out the daemon's lines before the first question. With --json the text is empty here
  // and nothing is written.
  if (auto st = say(out); !st) co_return zarv_base::fail(std::move(st.error()));

  std::vector<std::pair<int32_t, StopOutcome>> stopped;
  for (const auto& g : groups) {
    // Groups are never empty. A process that holds two devices makes one group, so it is asked
    // about and stopped once.
    const Holder& h = *g.front();
    if (!json)
      if (auto st = say(describe_process(g, now)); !st) co_return zarv_base::fail(std::move(st.error()));
    if (!yes) {
      auto answer = confirm(fmt::format("  Stop {}? [y/N] ", holder_label(h)));
      if (!answer) co_return zarv_base::fail(std::move(answer.error()));
      // A declined process gets no entry in `stopped`; the second scan finds it again, so the exit
      // status becomes 1.
      if (!*answer) continue;
    }
    // By the holder the scan found: a process that took over its pid is not touched.
    Holder target = h;
    // The holder is captured by value, so the worker thread has its own copy. Processes are
    // stopped one after another, each taking up to about 4 s: GRACE twice.
    auto stop = [target] { return zarv_serial::holders::stop(target, GRACE); };
    StopOutcome outcome = co_await zarv_rt::run_blocking(blocking, stop);
    if (!json)
      if (auto st = say(fmt::format("  {}\n", outcome_line(outcome))); !st) co_return zarv_base::fail(std::move(st.error()));
    stopped.emplace_back(h.pid, outcome);
  }

  // The result rests on this fresh scan and not on the outcomes, so a device that another process
  // has opened meanwhile also counts as held.
  zarv_serial::holders::Scan again = co_await zarv_rt::run_blocking(blocking, scan_all);
  Split left = split(again, *wanted, daemon_pid);
  const std::vector<const Holder*> still = pointers(left.others);
  if (json) {
    out = unstick_json(others, stopped, still);
  } else {
    out.clear();
    for (const Holder* h : still) out += fmt::format("still held: {} by {}\n", short_text(h->path), holder_label(*h));
    if (still.empty())
      out += fmt::format("All {} free.\n", names.empty() ? "serial ports are" : "requested ports are");
  }
  if (auto st = say(out); !st) co_return zarv_base::fail(std::move(st.error()));
  co_return static_cast<uint8_t>(still.empty() ? 0 : 1);
}

}  // namespace zarv::ls
