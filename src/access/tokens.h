#pragma once
// HTTP access tokens. A token is 64 random hexadecimal digits shown once to whoever creates
// it; only its SHA-256 digest is kept, with a name, a role, an optional port list and an
// optional expiry, in tokens.json in the state directory. Writers serialise through an
// exclusive flock on .tokens.lock; readers rely on the whole-file rename and take no lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "proto/paths.h"
#include "store/files.h"

namespace zarv_daemon::tokens {

inline constexpr uint64_t FILE_LIMIT = 1 << 20;      // tokens.json, read and written
inline constexpr size_t PRESENTED_LIMIT = 4096;      // longest token text verify looks at

struct TokenEntry {
  std::string name;
  std::string role;  // "owner", "viewer" or "agent"
  std::string hash;  // SHA-256 of the token text, lower-case hex
  std::optional<std::vector<std::string>> ports;  // none: every port
  std::optional<uint64_t> expires;                // whole seconds since the epoch; none: never
  uint64_t created = 0;

  // All six fields equal (lists element by element, absent only equals absent).
  bool eq(const TokenEntry& other) const { return *this == other; }
  bool operator==(const TokenEntry&) const = default;
};

std::filesystem::path tokens_file(const zarv_proto::Paths& paths);
std::filesystem::path lock_file(const zarv_proto::Paths& paths);

// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string hash(std::string_view token);

// The file's text: an indented array of six-key objects, no final newline.
std::string serialize(const std::vector<TokenEntry>& entries);
// Reads the file's text (entries as objects or as six-element arrays).
zarv_base::Result<std::vector<TokenEntry>> parse(std::string_view text);

// The stored entries; an empty list when the file does not exist.
zarv_base::Result<std::vector<TokenEntry>> load(const zarv_proto::Paths& paths);
// Replaces tokens.json atomically (0600); "token file is too large" above 1 MiB.
zarv_base::Status save(const zarv_proto::Paths& paths, const std::vector<TokenEntry>& entries);

// A new token text: 32 bytes from /dev/urandom as 64 lower-case hex digits.
zarv_base::Result<std::string> random_token();

// The current time in whole seconds since the epoch; none when the clock reads before it.
std::optional<uint64_t> now_seconds();

// Whether an entry is usable at `now`: a known role and no expiry or one later than now.
bool valid_at(const TokenEntry& e, std::optional<uint64_t> now);

// The stored entry the presented text proves, if any. Texts that are empty, longer than
// 4,096 bytes or hold characters a token cannot hold are refused before the disk is read.
std::optional<TokenEntry> verify(const zarv_proto::Paths& paths, std::string_view presented);
std::optional<TokenEntry> verify(const zarv_proto::Paths& paths, std::string_view presented,
                                 std::optional<uint64_t> now);

// tokens.json as last read, for a server that checks tokens on every request. Each use costs
// one lstat; the file is read and parsed again only when its (device, inode, size,
// modification time) changed. Writers replace the file by rename, so every write changes the
// inode and a withdrawn token stops working at the very next request. Safe to share between
// threads.
class Cache {
 public:
  using Entries = std::shared_ptr<const std::vector<TokenEntry>>;

  explicit Cache(zarv_proto::Paths paths) : paths_(std::move(paths)) {}

  // The stored entries (an empty list while the file does not exist), or why they cannot be
  // read.
  zarv_base::Result<Entries> entries();
  // As `verify` above, against the cached entries.
  std::optional<TokenEntry> verify(std::string_view presented, std::optional<uint64_t> now);

  // How often the file has been read and parsed.
  uint64_t reads() const;

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_s = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  zarv_proto::Paths paths_;
  mutable std::mutex mu_;
  std::optional<Stamp> stamp_;  // of the file behind `loaded_`; none: nothing kept
  zarv_base::Result<Entries> loaded_ = Entries();
  uint64_t reads_ = 0;
};

// Whether a presented text is shaped like a token at all (1 to 4,096 bytes of the characters
// a token may hold); anything else is refused without looking at the file.
bool plausible(std::string_view presented);

// The open lock file holding the exclusive lock until it is closed.
zarv_base::Result<zarv_store::File> edit_lock(const zarv_proto::Paths& paths);

}  // namespace zarv_daemon::tokens

namespace zarv_daemon::remote {

// Seconds since the epoch; 0 when the clock reads before it.
uint64_t now();

// Creates (or replaces, by name) a token and returns its text, which is stored nowhere.
// `replaced`, when given, is set to whether a token of that name was there (and now no longer
// verifies).
std::expected<std::string, std::string> new_token(const zarv_proto::Paths& paths, std::string_view name,
                                                  std::string_view role,
                                                  std::optional<std::vector<std::string>> ports,
                                                  std::optional<uint64_t> expires, bool* replaced = nullptr);
// Removes every token of that name; false (nothing written) when there was none.
zarv_base::Result<bool> revoke_token(const zarv_proto::Paths& paths, std::string_view name);

}  // namespace zarv_daemon::remote
