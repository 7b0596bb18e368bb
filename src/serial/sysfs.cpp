/*
 * Turns sysfs attributes, links and directories into optional values, so that callers meet absence
 * in one form. The number readers go through read_text, which goes through read_file, so a failed
 * open or read, blank text and malformed digits all end as nothing. uevent_value works on the raw
 * bytes instead, and the two USB directory tests ask it first and fall back to marker files. No
 * state is kept between calls.
 */
#include "serial/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/utf8.h"

namespace zarv_serial::sysfs {

std::optional<std::string> read_file(const std::string& path) {
  // O_NOCTTY keeps a terminal opened by this path from becoming the process's controlling
  // terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // A longer file is cut short, not refused: sixteen full reads of 4096 bytes reach 65536 and end
  // the loop.
  while (out.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_text(const std::string& path) {
  auto raw = read_file(path);
  if (!raw) return std::nullopt;
  std::string text = zarv_base::lossy_utf8(*raw);
  std::string trimmed(zarv_base::trim(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

namespace {
std::optional<uint64_t> parse_number(const std::string& path, int base) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // from_chars accepts no "0x" prefix of its own, so "0x0403" has to become "0403" before it
  // parses as 1027.
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The digits must fill the whole text: "12 34" gives nothing, and so does a value beyond 64
  // bits.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<uint64_t> read_hex(const std::string& path) { return parse_number(path, 16); }
std::optional<uint64_t> read_dec(const std::string& path) { return parse_number(path, 10); }

std::optional<std::string> uevent_value(const std::string& dir, std::string_view key) {
  auto raw = read_file(dir + "/uevent");
  if (!raw) return std::nullopt;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // The size test keeps line[key.size()] in range, and the '=' test stops "DEV" from matching
    // "DEVTYPE=usb_device".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

std::optional<std::string> link_basename(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  // readlink adds no terminating NUL, so the target is built from the returned length. A path that
  // is not a link fails here.
  if (n <= 0) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  std::string base = base_name(target);
  if (base.empty()) return std::nullopt;
  return base;
}

std::optional<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes repeated listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool is_usb_device_dir(const std::string& dir) {
  // A DEVTYPE line settles the question even when it names another type; the marker files count
  // only without one.
  if (auto t = uevent_value(dir, "DEVTYPE")) return *t == "usb_device";
  return exists(dir + "/bDeviceClass") || exists(dir + "/devnum");
}

bool is_usb_interface_dir(const std::string& dir) {
  if (auto t = uevent_value(dir, "DEVTYPE")) return *t == "usb_interface";
  return exists(dir + "/bInterfaceNumber");
}

}  // namespace zarv_serial::sysfs
