/*
 * Builds restricted authorized_keys lines from submitted public keys, appends them to a home's
 * file, lists them and takes them out again. grant_line only checks and formats text; its result
 * is what add_grant expects, line feed included. add_grant and remove_grants both take key_lock
 * before reading the file, so no cooperating writer works from stale text. Reading back depends on
 * the quoting that grant_line enforces: the forced command is the first double-quoted part, and
 * its arguments start after the program path. parse_grants and grant_as split that part through
 * the same helpers.
 */
#include "access/grants.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "access/remotes.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "config/config.h"

namespace zarv_daemon::remote {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
using zarv_store::File;

namespace {

// A separate file carries the lock because remove_grants replaces authorized_keys by rename: a
// lock on the key file itself would stay with the old inode and no longer exclude anyone opening
// the new one.
constexpr std::string_view KEYS_LOCK = ".zarv-keys.lock";
// Temporary files sit in the same directory as authorized_keys, which keeps the final rename
// within one filesystem and therefore atomic.
constexpr std::string_view TEMP_PREFIX = "authorized_keys.zarv-new-";

// The key types OpenSSH's server reads as plain keys.
constexpr std::string_view KEY_TYPES[] = {
    "ssh-ed25519",         "ssh-rsa",
    "ssh-dss",             "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
};

// substr clamps the length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Spelled-out ASCII ranges keep the answer independent of the locale, and bytes of multi-byte
// characters are refused.
bool key_data_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// The part of a line between its first and second double quote (to the end of the line when
// there is no second one); none without any double quote.
std::optional<std::string_view> first_quoted(std::string_view line) {
  // For `command="a b",restrict` this gives `a b`. Without a second quote, find answers npos and
  // substr takes everything that is left.
  size_t open = line.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(open + 1);
  return rest.substr(0, rest.find('"'));
}

// The words of a forced command that follow its program. The program is the first word, or,
// when the command starts with a single quote, everything up to the closing quote: a quoted
// path may hold spaces, and words inside it (even "--as") are never the bridge's arguments.
std::vector<std::string_view> argument_words(std::string_view command) {
  // `'/opt/x --as y/zarv' bridge --role agent --as bob` yields bridge, --role, agent, --as, bob.
  // The first closing quote is the right one because grant_line refuses a path that contains a
  // single quote.
  std::string_view c = zarv_base::trim_start(command);
  if (!c.empty() && c.front() == '\'') {
    size_t close = c.find('\'', 1);
    // An unclosed path leaves no arguments, so grant_as finds no name in such a line.
    if (close == std::string_view::npos) return {};
    return words(c.substr(close + 1));
  }
  // shell_quote leaves a path bare only when it has no white space, so the program is then exactly
  // one word.
  auto all = words(c);
  if (!all.empty()) all.erase(all.begin());
  return all;
}

// The word after the first `flag` word; none when there is no such word or it is the last.
std::optional<std::string_view> word_after(const std::vector<std::string_view>& ws, std::string_view flag) {
  // The first match decides, even if the flag appears again later with another value.
  for (size_t i = 0; i < ws.size(); ++i) {
    if (ws[i] == flag) {
      if (i + 1 < ws.size()) return ws[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The last `n` characters of a text (all of it when shorter).
std::string_view last_chars(std::string_view text, size_t n) {
  // Counting is by character rather than by byte, so the cut never lands inside a multi-byte
  // sequence. With 68 characters and n = 8, sixty are decoded and skipped.
  size_t count = zarv_base::count_chars(text);
  if (count <= n) return text;
  size_t pos = 0;
  for (size_t skip = count - n; skip > 0; --skip) (void)zarv_base::decode_one(text, pos);
  return text.substr(pos);
}

// Each byte becomes two hex digits, so 16 bytes give 32. getrandom may deliver fewer bytes than
// asked or be interrupted, hence the loop that continues from `got`.
Result<std::string> random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zarv_base::fail_errno(errno);
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  // The unsigned type matters: a negative char would format with a minus sign instead of as two
  // digits.
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Whether anything (a link included) is at the path.
Result<bool> present(const std::filesystem::path& path) {
  // lstat looks at the entry itself, so even a dangling link counts as present. A path whose
  // parent isn't a directory counts as absent.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return zarv_base::fail_errno(errno);
}

Status sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return zarv_base::fail_errno(errno);
  File f(fd);
  return zarv_store::full_sync(f.get());
}

}  // namespace

std::filesystem::path ssh_dir(const std::filesystem::path& home) { return home / ".ssh"; }
std::filesystem::path authorized_keys_file(const std::filesystem::path& home) {
  return ssh_dir(home) / "authorized_keys";
}

Result<std::optional<std::string>> read_authorized_keys(const std::filesystem::path& file) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO placed at this path; the regular-file check
    // below then refuses it. O_NOFOLLOW makes a link at the last component an error.
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A missing file is an empty optional, distinct from an existing file with no bytes, which
    // gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return zarv_base::fail_errno(errno);
  }
  File f(fd);
  struct stat st;
  // The check runs on the open descriptor rather than the path, so it describes the very file that
  // is read afterwards.
  if (::fstat(fd, &st) != 0) return zarv_base::fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidData, "SSH grants must be a regular file");
  const auto too_large = [] { return fail(ErrorKind::InvalidData, "SSH grant file is too large"); };
  // Checked before reserve, so the allocation stays bounded. A file of exactly the limit is
  // accepted.
  if (static_cast<uint64_t>(st.st_size) > AUTHORIZED_KEYS_LIMIT) return too_large();
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zarv_base::fail_errno(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (text.size() > AUTHORIZED_KEYS_LIMIT) return too_large();
  }
  return std::optional<std::string>(std::move(text));
}

std::string revoke_failed(std::string_view name, const std::filesystem::path& file, const zarv_base::Error& why) {
  return fmt::format("{}'s key can still connect: edit {} by hand ({})", name, file.string(), why.display());
}

// The views point into `text` and are valid only as long as it is. "a\r\n\nb" gives "a", "" and
// "b": empty lines are kept, which lets remove_grants write them back.
std::vector<std::string_view> key_file_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      // An unfinished last line is taken whole, so a trailing carriage return stays on it.
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = lf + 1;
  }
  return out;
}

// The views point into `text`; grant_line relies on this when it computes where a key's comment
// starts.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    size_t at = pos;
    auto c = zarv_base::decode_one(text, pos);
    // Bytes that don't decode count as part of a word, so text in another encoding still splits at
    // its white space.
    bool space = c && zarv_base::is_white_space(*c);
    if (space) {
      if (word_start != std::string_view::npos) out.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) out.push_back(text.substr(word_start));
  return out;
}

// Only the prefix is looked at, so "ssh-foo" passes here and is refused later by known_key_type.
// Lines before the key, such as blank ones, are skipped.
std::optional<std::string_view> public_key_line(std::string_view key_text) {
  for (std::string_view raw : key_file_lines(key_text)) {
    std::string_view line = zarv_base::trim(raw);
    if (starts_with(line, "ssh-") || starts_with(line, "ecdsa-") || starts_with(line, "sk-")) return line;
  }
  return std::nullopt;
}

// The quote is refused anywhere, comment included, because the readers of a finished line use
// double quotes to find the command's bounds.
bool key_line_intact(std::string_view line) {
  auto ws = words(line);
  if (ws.size() < 2 || line.find('"') != std::string_view::npos) return false;
  for (char c : ws[1])
    if (!key_data_char(c)) return false;
  return true;
}

bool known_key_type(std::string_view type) {
  for (std::string_view known : KEY_TYPES)
    if (type == known) return true;
  return false;
}

std::expected<std::string, std::string> grant_line(std::string_view exe, std::string_view name,
                                                   std::string_view role,
                                                   const std::optional<std::vector<std::string>>& ports,
                                                   std::string_view key_text) {
  using Fail = std::unexpected<std::string>;
  // Role and name enter the command unquoted and are read back as single words, so both are
  // checked before anything is built.
  if (role != "agent" && role != "human" && role != "viewer") return Fail("role must be agent, viewer, or human");
  if (!config::valid_name(name)) return Fail(fmt::format("name `{}`: use letters, digits, `-`, `_`, `.`", name));
  auto key = public_key_line(key_text);
  if (!key) return Fail("that isn't an SSH public key (it starts with ssh-ed25519, ssh-rsa, ecdsa-…)");
  if (!key_line_intact(*key)) return Fail("that public key looks damaged");
  // The line lands in a file the SSH server reads and people list: an unknown type would be a
  // line sshd skips (or reads some other way), and the comment is shown wherever grants are,
  // so it holds nothing that hides or reorders the text around it.
  auto key_words = words(*key);
  if (!known_key_type(key_words[0]))
    return Fail("that public key's type isn't one the SSH server knows (ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256, …)");
  // Pointer subtraction works because key_words are views into *key. In "ssh-rsa AAAA bob pc" the
  // data starts at 8 and is 4 long, so the comment is what follows offset 12, trimmed to "bob pc".
  std::string_view comment =
      zarv_base::trim(key->substr(static_cast<size_t>(key_words[1].data() + key_words[1].size() - key->data())));
  bool printable = zarv_base::is_valid_utf8(comment);
  if (printable)
    for (char32_t c : zarv_base::to_scalars(comment))
      if ((zarv_base::is_control(c) && c != U'\t') || zarv_base::is_hidden(c)) printable = false;
  if (!printable) return Fail("that public key's comment must be printable UTF-8");
  // The limit counts bytes, so a comment of non-ASCII characters reaches it with fewer characters.
  if (comment.size() > KEY_COMMENT_LIMIT)
    return Fail(fmt::format("that public key's comment is too long (at most {} bytes)", KEY_COMMENT_LIMIT));

  // The path passes through two layers of quoting: single quotes for the shell, inside double
  // quotes for authorized_keys. Characters that could end or alter either layer are refused; a
  // space is fine, since shell_quote wraps the path.
  if (!zarv_base::is_valid_utf8(exe)) return Fail("Zarv's path is not valid UTF-8");
  bool path_ok = !exe.empty() && exe.front() == '/';
  for (char32_t c : zarv_base::to_scalars(exe))
    if (zarv_base::is_control(c) || c == U'\'' || c == U'"' || c == U'\\') path_ok = false;
  if (!path_ok)
    return Fail("Zarv's path must be absolute and contain no quotes, backslashes, or control characters");

  std::string command = fmt::format("{} bridge --role {} --as {}", shell_quote(exe), role, name);
  // An empty list is written like no list at all, without --ports, and parse_grants then leaves
  // `ports` unset.
  if (ports && !ports->empty()) {
    for (const std::string& p : *ports)
      if (!config::valid_name(p)) return Fail(fmt::format("port `{}`?", p));
    command += " --ports ";
    // Joined by commas into one word, as parse_grants expects: ports a and b become `--ports a,b`.
    for (size_t i = 0; i < ports->size(); ++i) {
      if (i) command += ',';
      command += (*ports)[i];
    }
  }
  // Checked on the finished command, since a double quote from whichever part would end the
  // command option early.
  if (command.find('"') != std::string::npos) return Fail("Zarv's path has a quote in it");
  return fmt::format("command=\"{}\",restrict {}\n", command, *key);
}

// The command must be the first quoted value on the line: with `from="x",command="…"` the quoted
// part examined is x, and the line is not a grant.
bool is_grant(std::string_view line) {
  if (line.find("command=\"") == std::string_view::npos) return false;
  auto quoted = first_quoted(line);
  return quoted && quoted->find(" bridge --role ") != std::string_view::npos &&
         quoted->find(" --as ") != std::string_view::npos;
}

std::optional<std::string> grant_as(std::string_view line) {
  if (!is_grant(line)) return std::nullopt;
  // is_grant has already established that a quoted part exists, so dereferencing first_quoted is
  // valid here.
  auto name = word_after(argument_words(*first_quoted(line)), "--as");
  if (!name) return std::nullopt;
  return std::string(*name);
}

std::vector<zarv_proto::remote::GrantInfo> parse_grants(std::string_view text) {
  std::vector<zarv_proto::remote::GrantInfo> out;
  for (std::string_view line : key_file_lines(text)) {
    if (!is_grant(line)) continue;
    size_t q1 = line.find('"');
    size_t q2 = line.find('"', q1 + 1);
    if (q2 == std::string_view::npos) continue;
    std::string_view command = line.substr(q1 + 1, q2 - q1 - 1);
    std::string_view rest = line.substr(q2 + 1);
    // Key and comment end at any further double quote; lines made by grant_line have none there.
    rest = rest.substr(0, rest.find('"'));

    auto args = argument_words(command);
    auto name = word_after(args, "--as");
    if (!name) continue;

    auto ws = words(rest);
    // After the command comes either `,restrict ssh-rsa AAAA me`, where word 0 is the remaining
    // options and the type is word 1, or ` ssh-rsa AAAA me`, where the type is word 0.
    size_t i = (!rest.empty() && rest.front() == ',') ? 1 : 0;
    std::string_view type = i < ws.size() ? ws[i] : std::string_view();
    std::string_view data = i + 1 < ws.size() ? ws[i + 1] : std::string_view();
    std::string comment;
    // Comment words are rejoined with single spaces, so runs of white space collapse in the
    // listing.
    for (size_t k = i + 2; k < ws.size(); ++k) {
      if (!comment.empty()) comment += ' ';
      comment += ws[k];
    }

    zarv_proto::remote::GrantInfo g;
    g.name = std::string(*name);
    // is_grant searches the whole quoted part, path included, so --role may still be absent from
    // the arguments; the role then reads as agent.
    g.role = std::string(word_after(args, "--role").value_or("agent"));
    if (auto ports = word_after(args, "--ports")) {
      std::vector<std::string> list;
      size_t start = 0;
      while (true) {
        // For "a,b" the comma at 1 gives "a" and moves start to 2; no further comma is found, so
        // the rest, "b", is the last item. Empty items are kept.
        size_t comma = ports->find(',', start);
        list.emplace_back(ports->substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      g.ports = std::move(list);
    }
    g.key = fmt::format("{} …{}", type, last_chars(data, 8));
    g.comment = std::move(comment);
    out.push_back(std::move(g));
  }
  return out;
}

// The lock belongs to this open file, so the caller must keep the returned File until its last
// write is done. Taking it a second time while holding it would wait forever, even within one
// process.
Result<File> key_lock(const std::filesystem::path& dir) {
  std::filesystem::path path = dir / KEYS_LOCK;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return zarv_base::fail_errno(errno);
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return zarv_base::fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "SSH key lock is not a regular file");
  // A signal can interrupt the wait; only other errors give up.
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return zarv_base::fail_errno(errno);
  return f;
}

Status add_grant(const std::filesystem::path& home, std::string_view line) {
  const std::filesystem::path dir = ssh_dir(home);
  const std::filesystem::path file = authorized_keys_file(home);
  auto exists = present(dir);
  if (!exists) return fail(std::move(exists.error()));
  // Permissions are set explicitly because create_directories is subject to the umask. A directory
  // that already exists keeps its mode.
  if (!*exists) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(zarv_base::Error::from_error_code(ec));
    if (::chmod(dir.c_str(), 0700) != 0) return zarv_base::fail_errno(errno);
  }
  // Comes after the directory step, since the lock file lives inside it, and before the read, so
  // the last byte examined below is still the last one when appending.
  auto lock = key_lock(dir);
  if (!lock) return fail(std::move(lock.error()));

  // A grant appended to a file the bridge cannot read would never work.
  auto text = read_authorized_keys(file);
  if (!text) return fail(std::move(text.error()));
  std::string current = std::move(*text).value_or(std::string());

  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return zarv_base::fail_errno(errno);
  File out(fd);
  // Without this line feed the grant would be glued to the end of the previous key, becoming part
  // of its comment.
  if (!current.empty() && current.back() != '\n') {
    if (auto s = zarv_store::write_all(fd, "\n"); !s) return s;
  }
  if (auto s = zarv_store::write_all(fd, line); !s) return s;
  // The mode given to open applies only to a newly created file; this brings an existing one to
  // 0600 as well.
  if (::fchmod(fd, 0600) != 0) return zarv_base::fail_errno(errno);
  return {};
}

Result<size_t> remove_grants(const std::filesystem::path& home, std::string_view name) {
  const std::filesystem::path dir = ssh_dir(home);
  const std::filesystem::path file = authorized_keys_file(home);
  auto exists = present(dir);
  if (!exists) return fail(std::move(exists.error()));
  // Returning here also avoids creating a lock file where there are no keys.
  if (!*exists) return 0;
  auto lock = key_lock(dir);
  if (!lock) return fail(std::move(lock.error()));

  auto text = read_authorized_keys(file);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return 0;
  std::string kept;
  size_t removed = 0;
  bool first = true;
  for (std::string_view line : key_file_lines(**text)) {
    // A line that isn't a grant gives an empty optional, which equals no name, so other keys are
    // always kept.
    if (grant_as(line) == name) {
      ++removed;
      continue;
    }
    // Separators go before each kept line but the first: a, grant, b becomes "a\nb". The flag is
    // needed because `kept` is still empty after a leading blank line, which would otherwise be
    // lost.
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  if (removed == 0) return 0;
  if (!kept.empty()) kept += '\n';

  auto suffix = random_hex(16);
  if (!suffix) return fail(std::move(suffix.error()));
  const std::filesystem::path temp = dir / (std::string(TEMP_PREFIX) + *suffix);
  int fd;
  do {
    // O_EXCL makes a name that already exists an error instead of writing into someone else's
    // file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return zarv_base::fail_errno(errno);
  File out(fd);
  // Content is synced before the rename, so after a crash authorized_keys holds either the old
  // lines or the complete new ones. Any failure skips the remaining steps.
  Status done = zarv_store::write_all(fd, kept);
  if (done) done = zarv_store::full_sync(fd);
  out.reset();
  if (done && ::rename(temp.c_str(), file.c_str()) != 0) done = zarv_base::fail_errno(errno);
  // Until the rename succeeds the old file is still in place, so its grants stand and only the
  // temporary file needs removing.
  if (!done) {
    ::unlink(temp.c_str());
    return fail(std::move(done.error()));
  }
  // The rename is on disk only once the directory is.
  (void)sync_dir(dir);
  return removed;
}

}  // namespace zarv_daemon::remote
