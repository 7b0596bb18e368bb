#pragma once
// Helpers of the configuration request tests: files, temporary directories, Python's TOML
// reader as an outside judge of the texts we write, and a fake daemon.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/edit/host.h"
#include "support/temp_dir.h"

namespace edit_test {

using zarv_test::read_file;
using zarv_test::TempDir;
using zarv_test::write_file;

std::filesystem::path data_dir();

// The text read by Python's tomllib, as JSON (keys sorted); or "error: " and its message.
std::string tomllib_json(const std::string& text);
// The same for many texts, read by one Python process.
std::vector<std::string> tomllib_json_all(const std::vector<std::string>& texts);
// The compact JSON text at a JSON pointer of a JSON document, or nothing when absent.
std::optional<std::string> json_at(const std::string& json, const std::string& pointer);

// A daemon for the requests: its state is plain members the tests set.
class FakeHost : public zarv_daemon::setup::Host {
 public:
  explicit FakeHost(std::filesystem::path home);

  zarv_daemon::config::Config config() const override { return running; }
  std::vector<zarv_serial::discovery::SerialNode> nodes() const override { return node_list; }
  std::expected<zarv_daemon::setup::PortLook, std::string> existing(std::string_view name) const override;
  std::optional<zarv_daemon::config::PortSettings> settings(std::string_view name) const override;
  bool frozen() const override { return is_frozen; }
  const zarv_proto::Paths& paths() const override { return paths_; }
  zarv_rt::AsyncMutex& edit_lock() override { return lock_; }
  // Loads the file like the daemon (a bad file keeps the running configuration), after
  // letting the io context run the other tasks that are ready meanwhile.
  boost::asio::awaitable<std::expected<void, std::string>> reload() override;
  boost::asio::awaitable<std::vector<zarv_serial::holders::Holder>> holders(std::vector<std::string> paths) override;

  zarv_daemon::config::Config running;
  std::vector<zarv_serial::discovery::SerialNode> node_list;
  std::map<std::string, zarv_daemon::setup::PortLook> looks;
  bool is_frozen = false;
  std::optional<std::string> reload_error;
  int reloads = 0;
  std::vector<std::string> reloaded_texts;  // the file as each reload saw it
  std::vector<zarv_serial::holders::Holder> held;
  int holder_scans = 0;
  std::vector<std::string> scanned_paths;

 private:
  zarv_proto::Paths paths_;
  zarv_rt::AsyncMutex lock_;
};

// Runs an awaitable to completion on a fresh io context.
template <class T>
T run(boost::asio::awaitable<T> a);

}  // namespace edit_test

#include "support_run.h"
