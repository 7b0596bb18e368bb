#pragma once
// Small readers of sysfs attribute files, shared by discovery, the topology snapshot and the
// hub exports. A missing or unreadable attribute is simply absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv_serial::sysfs {

// The raw bytes of a small file (at most 64 KiB), or nothing.
std::optional<std::string> read_file(const std::string& path);
// A text attribute: lossy UTF-8, Unicode white space trimmed; blank counts as absent.
std::optional<std::string> read_text(const std::string& path);
// A number attribute written in hexadecimal ("0403") or decimal.
std::optional<uint64_t> read_hex(const std::string& path);
std::optional<uint64_t> read_dec(const std::string& path);
// One "KEY=value" line of a uevent file.
std::optional<std::string> uevent_value(const std::string& dir, std::string_view key);

bool exists(const std::string& path);
// The resolved path (all links followed), or nothing.
std::optional<std::string> real_path(const std::string& path);
// The last component of a link's target ("../../bus/usb/drivers/ftdi_sio" → "ftdi_sio").
std::optional<std::string> link_basename(const std::string& path);
// Directory entries other than "." and "..", in name order; nothing when the directory
// cannot be opened (errno is left set).
std::optional<std::vector<std::string>> list_dir(const std::string& path);
// "/a/b/c" → "/a/b"; "/a" → "/".
std::string parent_dir(std::string_view path);
std::string base_name(std::string_view path);
// A root path without trailing slashes ("/" stays "/").
std::string strip_trailing_slashes(std::string path);

bool is_usb_device_dir(const std::string& dir);
bool is_usb_interface_dir(const std::string& dir);

}  // namespace zarv_serial::sysfs
