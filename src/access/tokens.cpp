/*
 * Issues, stores, checks and withdraws access tokens. Creating and revoking take the edit lock,
 * load the list, change it in memory and save the whole file, holding the lock throughout so that
 * no concurrent edit is lost. Checking screens the presented text, hashes it and compares it with
 * the stored digests, taken from a fresh read or from Cache, which rereads only when the file's
 * stamp changes. A list that cannot be read or parsed verifies no token.
 */
#include "access/tokens.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <openssl/evp.h>

#include "config/config.h"
#include "proto/json.h"

namespace zarv_daemon::tokens {

namespace json = zarv_proto::json;
using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using zarv_store::File;

namespace {

// The order matters: read_field switches on the index, the array form is read in this order, and
// read_entry names the required fields by index.
constexpr std::string_view KEYS[] = {"name", "role", "hash", "ports", "expires", "created"};
constexpr std::string_view ENTRY = "struct TokenEntry";

// Each byte gives two digits, high half first: 0xaf has the halves 10 and 15 and becomes "af".
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += DIGITS[p[i] >> 4];
    out += DIGITS[p[i] & 15];
  }
  return out;
}

Error json_error(json::JsonError e) { return e.to_error(); }

json::JsonResult<std::string> read_string(json::Value&& v) {
  if (auto* s = v.as_string()) return std::move(*s);
  return std::unexpected(json::invalid_type(v, "a string"));
}

json::JsonResult<uint64_t> read_u64(const json::Value& v) {
  if (auto* n = v.as_u64()) return *n;
  return std::unexpected(json::invalid_type(v, "u64"));
}

// Null gives none, while an empty array gives an empty list; one element that is not a string
// fails the whole field.
json::JsonResult<std::optional<std::vector<std::string>>> read_ports(json::Value&& v) {
  if (v.is_null()) return std::nullopt;
  auto* a = v.as_array();
  if (!a) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (auto& e : *a) {
    auto s = read_string(std::move(e));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

json::JsonResult<std::optional<uint64_t>> read_expires(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  auto n = read_u64(v);
  if (!n) return std::unexpected(n.error());
  return *n;
}

// One field by its index in KEYS.
std::optional<json::JsonError> read_field(TokenEntry& e, size_t i, json::Value&& v) {
  switch (i) {
    case 0: {
      auto s = read_string(std::move(v));
      if (!s) return s.error();
      e.name = std::move(*s);
      return std::nullopt;
    }
    case 1: {
      auto s = read_string(std::move(v));
      if (!s) return s.error();
      e.role = std::move(*s);
      return std::nullopt;
    }
    case 2: {
      auto s = read_string(std::move(v));
      if (!s) return s.error();
      e.hash = std::move(*s);
      return std::nullopt;
    }
    case 3: {
      auto p = read_ports(std::move(v));
      if (!p) return p.error();
      e.ports = std::move(*p);
      return std::nullopt;
    }
    case 4: {
      auto x = read_expires(v);
      if (!x) return x.error();
      e.expires = *x;
      return std::nullopt;
    }
    default: {
      auto n = read_u64(v);
      if (!n) return n.error();
      e.created = *n;
      return std::nullopt;
    }
  }
}

// An array must hold all six values, with null allowed for ports and expires. An object may give
// its keys in any order and leave those two out.
json::JsonResult<TokenEntry> read_entry(json::Value&& v) {
  TokenEntry e;
  if (auto* a = v.as_array()) {
    if (a->size() != std::size(KEYS))
      return std::unexpected(json::invalid_length(a->size(), "struct TokenEntry with 6 elements"));
    for (size_t i = 0; i < a->size(); ++i)
      if (auto err = read_field(e, i, std::move((*a)[i]))) return std::unexpected(std::move(*err));
    return e;
  }
  auto* o = v.as_object();
  if (!o) return std::unexpected(json::invalid_type(v, ENTRY));
  bool seen[std::size(KEYS)] = {};
  for (auto& [k, val] : *o) {
    size_t i = 0;
    while (i < std::size(KEYS) && KEYS[i] != k) ++i;
    if (i == std::size(KEYS)) continue;  // keys we do not know are skipped
    if (seen[i]) return std::unexpected(json::duplicate_field(KEYS[i]));
    seen[i] = true;
    if (auto err = read_field(e, i, std::move(val))) return std::unexpected(std::move(*err));
  }
  // Indexes 3 and 4, ports and expires, stay none when absent: every port, no expiry.
  for (size_t i : {0, 1, 2, 5})
    if (!seen[i]) return std::unexpected(json::missing_field(KEYS[i]));
  return e;
}

// Makes a missing state directory (and its parents) private.
Status make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Parents come first: with only /a present, /a/b/c recurses up to /a, then makes /a/b and
  // /a/b/c. The root is its own parent, which ends the recursion.
  if (auto parent = dir.parent_path(); parent != dir)
    if (auto s = make_dirs(parent); !s) return s;
  // EEXIST means someone else made the directory since the stat, which serves as well.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return zarv_base::fail_errno(errno);
  return {};
}

// Exactly n bytes from /dev/urandom.
Result<std::string> urandom(size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zarv_base::fail_errno(errno);
  File f(fd);
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return zarv_base::fail_errno(errno);
    }
    if (r == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace

std::filesystem::path tokens_file(const zarv_proto::Paths& paths) { return zarv_proto::join_path(paths.home, "tokens.json"); }
std::filesystem::path lock_file(const zarv_proto::Paths& paths) { return zarv_proto::join_path(paths.home, ".tokens.lock"); }

std::string hash(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string serialize(const std::vector<TokenEntry>& entries) {
  std::string out;
  json::Writer w(out, true);
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.member("name", e.name);
    w.member("role", e.role);
    w.member("hash", e.hash);
    w.member("ports", e.ports);
    w.member("expires", e.expires);
    w.member("created", e.created);
    w.end_object();
  }
  w.end_array();
  return out;
}

Result<std::vector<TokenEntry>> parse(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) return fail(json_error(std::move(v.error())));
  auto* a = v->as_array();
  if (!a) return fail(json_error(json::invalid_type(*v, "a sequence")));
  std::vector<TokenEntry> out;
  out.reserve(a->size());
  for (auto& item : *a) {
    auto e = read_entry(std::move(item));
    if (!e) return fail(json_error(std::move(e.error())));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<TokenEntry>> load(const zarv_proto::Paths& paths) {
  auto text = zarv_store::read_text(tokens_file(paths), FILE_LIMIT);
  if (!text) {
    // Only a missing file counts as empty. Any other failure must reach the editors, or they would
    // save a list lacking the entries they could not read.
    if (text.error().kind() == ErrorKind::NotFound) return std::vector<TokenEntry>{};
    return fail(std::move(text.error()));
  }
  return parse(*text);
}

// Writes a new file beside the old one and renames it over, so a reader opens either the old text
// or the new. The edit lock is not taken here; the caller must already hold it.
Status save(const zarv_proto::Paths& paths, const std::vector<TokenEntry>& entries) {
  std::string text = serialize(entries);
  // Refused before anything touches the disk, since load reads under the same limit; exactly
  // 1,048,576 bytes still passes.
  if (text.size() > FILE_LIMIT) return fail(ErrorKind::InvalidInput, "token file is too large");
  if (auto s = make_dirs(paths.home); !s) return s;
  auto rnd = urandom(16);
  if (!rnd) return fail(std::move(rnd.error()));
  auto tmp = zarv_proto::join_path(paths.home, ".tokens-" + hex(reinterpret_cast<const unsigned char*>(rnd->data()), rnd->size()) + ".tmp");
  // O_EXCL refuses a name that already exists, so the file is newly made here. It lies in the same
  // directory as tokens.json because rename cannot cross file systems.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return zarv_base::fail_errno(errno);
  File file(fd);
  Status st = zarv_store::write_all(fd, text);
  // Synced before the rename; otherwise a crash could leave the final name on incomplete text.
  if (st) st = zarv_store::full_sync(fd);
  file.reset();
  if (st && ::rename(tmp.c_str(), tokens_file(paths).c_str()) != 0) st = zarv_base::fail_errno(errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename lasts only once the directory entry reaches the disk.
  int dfd = ::open(paths.home.empty() ? "." : paths.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a failure here is not reported as a failed
  // save.
  if (dfd >= 0) {
    File dir(dfd);
    (void)zarv_store::full_sync(dfd);
  }
  return {};
}

Result<std::string> random_token() {
  auto rnd = urandom(32);
  if (!rnd) return fail(std::move(rnd.error()));
  return hex(reinterpret_cast<const unsigned char*>(rnd->data()), rnd->size());
}

std::optional<uint64_t> now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Expiry is exclusive: an entry that expires at 1000 works at 999 and no longer at 1000. Without a
// usable clock even an entry with no expiry is refused.
bool valid_at(const TokenEntry& e, std::optional<uint64_t> now) {
  if (e.role != "owner" && e.role != "viewer" && e.role != "agent") return false;
  if (!now) return false;
  return !e.expires || *e.expires > *now;
}

namespace {

bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '+': case '-': case '.': case '/': case '=': case '_': case '~':
      return true;
    default:
      return false;
  }
}

// Equal length and bytes, looking at every byte whatever the first difference.
bool same_digest(std::string_view a, std::string_view b) {
  // Returns early on length alone. After that, OR-ing the XOR of each pair leaves diff at 0 only
  // if all the bytes agree.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool plausible(std::string_view presented) {
  if (presented.empty() || presented.size() > PRESENTED_LIMIT) return false;
  for (unsigned char c : presented)
    if (!token_char(c)) return false;
  return true;
}

namespace {

// The first entry, in file order, whose digest matches and that is usable at `now`.
std::optional<TokenEntry> find(const std::vector<TokenEntry>& entries, std::string_view digest,
                               std::optional<uint64_t> now) {
  // An expired match does not end the search, so a later entry with the same digest can still
  // succeed.
  for (const auto& e : entries)
    if (same_digest(e.hash, digest) && valid_at(e, now)) return e;
  return std::nullopt;
}

}  // namespace

// The mutex is held through the read, so threads arriving together after a change cause one read.
// Callers share a constant list and may keep using it after a newer one replaces it here.
Result<Cache::Entries> Cache::entries() {
  auto path = tokens_file(paths_);
  struct stat st;
  std::lock_guard lock(mu_);
  if (::lstat(path.c_str(), &st) != 0) {
    // Dropping the stamp forces a read once the file can be looked up again. loaded_ is null from
    // here on and must not be returned until that read has filled it.
    stamp_.reset();
    loaded_ = Entries();
    if (errno == ENOENT) return std::make_shared<const std::vector<TokenEntry>>();
    // Whatever the reader makes of it, read afresh next time too.
    auto r = load(paths_);
    if (!r) return fail(std::move(r.error()));
    return std::make_shared<const std::vector<TokenEntry>>(std::move(*r));
  }
  Stamp now{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  if (stamp_ && *stamp_ == now) return loaded_;
  // Stamped before reading: should the file be replaced in between, the text read is newer
  // than the stamp, and the next call reads again.
  ++reads_;
  auto r = load(paths_);
  // Set for failures too, so a malformed file is parsed once and its error is repeated from memory
  // until the file changes.
  stamp_ = now;
  if (r)
    loaded_ = std::make_shared<const std::vector<TokenEntry>>(std::move(*r));
  else
    loaded_ = fail(std::move(r.error()));
  return loaded_;
}

std::optional<TokenEntry> Cache::verify(std::string_view presented, std::optional<uint64_t> now) {
  if (!plausible(presented)) return std::nullopt;
  std::string digest = hash(presented);
  // entries() locks mu_ itself, so this method must not hold that mutex when calling it.
  auto list = entries();
  if (!list) return std::nullopt;
  return find(**list, digest, now);
}

uint64_t Cache::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::optional<TokenEntry> verify(const zarv_proto::Paths& paths, std::string_view presented) {
  return verify(paths, presented, now_seconds());
}

// Reads and parses the file on each call; a load error gives the same none as an unknown token.
std::optional<TokenEntry> verify(const zarv_proto::Paths& paths, std::string_view presented,
                                 std::optional<uint64_t> now) {
  if (!plausible(presented)) return std::nullopt;
  std::string digest = hash(presented);
  auto entries = load(paths);
  if (!entries) return std::nullopt;
  return find(*entries, digest, now);
}

// The lock sits on its own file because save replaces tokens.json by rename, and a lock on the old
// inode would not hold back a writer opening the new one. Each call opens the file anew, so flock
// makes a second call wait even within one process; a thread that still holds the lock would block
// itself.
Result<File> edit_lock(const zarv_proto::Paths& paths) {
  if (auto s = make_dirs(paths.home); !s) return fail(std::move(s.error()));
  int fd = ::open(lock_file(paths).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return zarv_base::fail_errno(errno);
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return zarv_base::fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "token lock is not a regular file");
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return zarv_base::fail_errno(errno);
  return f;
}

}  // namespace zarv_daemon::tokens

namespace zarv_daemon::remote {

uint64_t now() { return tokens::now_seconds().value_or(0); }

// Checks the arguments and draws the random bytes before locking, so a rejected call neither waits
// nor touches the state directory.
std::expected<std::string, std::string> new_token(const zarv_proto::Paths& paths, std::string_view name,
                                                  std::string_view role,
                                                  std::optional<std::vector<std::string>> ports,
                                                  std::optional<uint64_t> expires, bool* replaced) {
  if (role != "owner" && role != "viewer" && role != "agent")
    return std::unexpected("role must be owner, viewer, or agent");
  if (!config::valid_name(name))
    return std::unexpected("name `" + std::string(name) + "`: use letters, digits, `-`, `_`, `.`");
  if (ports)
    for (const auto& p : *ports)
      if (!config::valid_name(p)) return std::unexpected("token ports must be valid port names");
  auto rnd = tokens::random_token();
  if (!rnd) return std::unexpected(rnd.error().display());
  auto lock = tokens::edit_lock(paths);
  if (!lock) return std::unexpected(lock.error().display());
  auto entries = tokens::load(paths);
  if (!entries) return std::unexpected(entries.error().display());
  // Every entry of that name goes, so duplicates in the file collapse into the new one.
  const bool had = std::erase_if(*entries, [&](const tokens::TokenEntry& e) { return e.name == name; }) > 0;
  // An empty list is stored as none, which stands for every port.
  if (ports && ports->empty()) ports.reset();
  entries->push_back(tokens::TokenEntry{std::string(name), std::string(role), tokens::hash(*rnd), std::move(ports),
                                        expires, now()});
  if (auto s = tokens::save(paths, *entries); !s) return std::unexpected(s.error().display());
  // Reached only after a successful save; on failure the flag keeps the caller's value and the
  // token text is not handed out.
  if (replaced) *replaced = had;
  return std::move(*rnd);
}

zarv_base::Result<bool> revoke_token(const zarv_proto::Paths& paths, std::string_view name) {
  auto lock = tokens::edit_lock(paths);
  if (!lock) return zarv_base::fail(std::move(lock.error()));
  auto entries = tokens::load(paths);
  if (!entries) return zarv_base::fail(std::move(entries.error()));
  auto removed = std::erase_if(*entries, [&](const tokens::TokenEntry& e) { return e.name == name; });
  // Returning before save leaves the file's stamp as it was, so a Cache has nothing to reread.
  if (removed == 0) return false;
  if (auto s = tokens::save(paths, *entries); !s) return zarv_base::fail(std::move(s.error()));
  return true;
}

}  // namespace zarv_daemon::remote
