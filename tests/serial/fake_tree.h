#pragma once
// Test helper: a fake USB tree in a temporary directory, built by tools/fake_usb.py.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "serial/discovery.h"

namespace zarv_serial_test {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A temporary directory removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zsXXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class FakeTree {
 public:
  FakeTree() { run({"init"}); }
  const std::string& root() const { return dir_.path(); }
  std::string sys() const { return root() + "/sys"; }
  std::string dev() const { return root() + "/dev"; }
  zarv_serial::discovery::Roots roots() const { return {sys(), dev()}; }

  // Runs `fake_usb.py CMD ROOT ARGS...`; fails the test when the tool fails.
  void run(std::vector<std::string> args) const {
    std::string cmd = "python3 " + shell_quote(std::string(ZARV_SOURCE_DIR) + "/tools/fake_usb.py");
    cmd += " " + shell_quote(args.at(0)) + " " + shell_quote(root());
    for (size_t i = 1; i < args.size(); ++i) cmd += " " + shell_quote(args[i]);
    int rc = std::system(cmd.c_str());
    ASSERT_EQ(rc, 0) << cmd;
  }

 private:
  TempDir dir_;
};

}  // namespace zarv_serial_test

#include <fcntl.h>

namespace zarv_serial_test {

// A pseudo-terminal pair; the test keeps the master, code under test opens the slave.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      char buf[128];
      if (::ptsname_r(master_, buf, sizeof buf) == 0) slave_ = buf;
    }
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }

 private:
  int master_ = -1;
  std::string slave_;
};

// Number of open descriptors of this process.
inline size_t open_fd_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace zarv_serial_test
