#include "support.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include "test_paths.h"

namespace edit_test {

namespace fs = std::filesystem;

fs::path data_dir() { return fs::path(ZARV_SOURCE_DIR) / "tests/daemon/edit"; }

// at(0) holds because the batch reader returns exactly one entry per text, even when Python fails.
std::string tomllib_json(const std::string& text) { return tomllib_json_all({text}).at(0); }

std::vector<std::string> tomllib_json_all(const std::vector<std::string>& texts) {
  TempDir dir;
  // Each name is handled in its own try, so one bad text yields an error reading and the rest are
  // still read. NUL can end a reading because json.dumps escapes control characters inside
  // strings.
  std::string cmd = "'" ZARV_PYTHON "' -c 'import json, sys, tomllib\n"
                    "for name in sys.argv[1:]:\n"
                    "    try:\n"
                    "        d = tomllib.load(open(name, \"rb\"))\n"
                    "        out = json.dumps(d, sort_keys=True, default=str)\n"
                    "    except Exception as e:\n"
                    "        out = \"error: \" + str(e)\n"
                    "    sys.stdout.write(out + \"\\0\")\n"
                    "'";
  for (size_t i = 0; i < texts.size(); ++i) {
    auto input = dir.path() / ("in" + std::to_string(i) + ".toml");
    write_file(input, texts[i]);
    cmd += " '" + input.string() + "'";
  }
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run python3");
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  pclose(p);
  // One reading per text, each ended by a NUL byte; a reader that died early leaves the rest
  // as errors.
  std::vector<std::string> out;
  // For two texts and only one NUL in the output, the first pass stores the reading and the second
  // finds no end. It adds an error without moving on, so the result still has two entries.
  for (size_t at = 0; out.size() < texts.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) {
      out.push_back("error: python3 gave no reading");
      continue;
    }
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// An "error: ..." reading is not JSON, so it gives nothing here too, just like a pointer that
// leads nowhere.
std::optional<std::string> json_at(const std::string& json, const std::string& pointer) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(json, ec);
  if (ec) return std::nullopt;
  const auto* v = doc.find_pointer(pointer, ec);
  if (!v || ec) return std::nullopt;
  return boost::json::serialize(*v);
}

FakeHost::FakeHost(fs::path home) : paths_(zarv_proto::Paths::under(std::move(home))) {}

std::expected<zarv_daemon::setup::PortLook, std::string> FakeHost::existing(std::string_view name) const {
  std::string_view want = name;
  bool exact = false;
  // The prefix is six characters long: "@zarv:gps" looks up "gps", and a miss gets the fixed
  // message instead of the list of known names.
  if (want.starts_with("@zarv:")) {
    want.remove_prefix(6);
    exact = true;
  }
  if (auto it = looks.find(std::string(want)); it != looks.end()) return it->second;
  if (exact) return std::unexpected(std::string("No assigned port with that exact name is available."));
  std::string names;
  for (const auto& [n, _] : looks) names += (names.empty() ? "" : ", ") + n;
  return std::unexpected("no port `" + std::string(name) + "`; ports: " + (names.empty() ? "none" : names));
}

std::optional<zarv_daemon::config::PortSettings> FakeHost::settings(std::string_view name) const {
  auto it = running.ports.find(name);
  if (it == running.ports.end()) return std::nullopt;
  // Compiled afresh from the running configuration, not from looks; a port that does not compile
  // is reported as absent and its error is dropped.
  auto s = zarv_daemon::config::PortSettings::compile(running, name, it->second);
  if (!s) return std::nullopt;
  return std::move(*s);
}

boost::asio::awaitable<std::expected<void, std::string>> FakeHost::reload() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  ++reloads;
  std::string text;
  try {
    text = read_file(paths_.config);
  } catch (const std::exception&) {
  }
  // Recorded before any failure is decided, so a refused reload leaves its text too; an unreadable
  // file leaves an empty one.
  reloaded_texts.push_back(text);
  if (reload_error) co_return std::unexpected(*reload_error);
  auto cfg = zarv_daemon::config::Config::load(paths_.config.string());
  if (!cfg) co_return std::unexpected(cfg.error().display());
  // Reached only after a successful load, which is how a bad file leaves the old configuration in
  // place.
  running = std::move(*cfg);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::vector<zarv_serial::holders::Holder>> FakeHost::holders(std::vector<std::string> paths) {
  ++holder_scans;
  scanned_paths = std::move(paths);
  co_return held;
}

}  // namespace edit_test
