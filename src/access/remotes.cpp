/*
 * Loads and saves the table of machines reached over ssh, and produces the shell text that runs
 * there. load_remotes parses the file into a map and render_remotes writes that map back in full,
 * so comments and unknown fields in the file don't survive a load and save. For the remote side,
 * probe_command's output is read by probe_path, and a path kept in Remote::zarv makes command call
 * the program directly instead of searching PATH. shell_quote is shared with the grant lines.
 */
#include "access/remotes.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "config/toml_reader.h"
#include "store/files.h"
#include "toml_edit/value.h"

namespace zarv_daemon::remote {

using zarv_base::ErrorKind;
using zarv_base::fail;
using zarv_base::Result;
using zarv_base::Status;
namespace tr = config::toml_reader;

namespace {

constexpr uint64_t REMOTES_LIMIT = 1 << 20;

// A document without `remotes` is an empty table, not an error. The first bad entry fails the
// whole read, and walking in file order makes it the earliest one.
tr::Read<Remotes> read_remotes(const toml::table& doc) {
  Remotes out;
  const toml::node* node = doc.get("remotes");
  if (!node) return out;
  auto table = tr::table(*node, "a table of remote machines");
  if (!table) return tr::Unexpected(std::move(table.error()));
  for (auto [key, value] : tr::in_file_order(**table)) {
    auto entry = tr::table(*value, "struct Remote");
    if (!entry) return tr::Unexpected(std::move(entry.error()));
    Remote r;
    const toml::node* ssh = (*entry)->get("ssh");
    if (!ssh) return tr::Unexpected(tr::missing_field("ssh", **entry));
    auto s = tr::string(*ssh);
    if (!s) return tr::Unexpected(std::move(s.error()));
    r.ssh = std::move(*s);
    // The field may be absent, but a value of the wrong type is still an error.
    if (const toml::node* z = (*entry)->get("zarv")) {
      auto p = tr::string(*z);
      if (!p) return tr::Unexpected(std::move(p.error()));
      r.zarv = std::move(*p);
    }
    out.insert_or_assign(std::string(key->str()), std::move(r));
  }
  return out;
}

}  // namespace

std::filesystem::path remotes_file(const zarv_proto::Paths& paths) {
  return paths.config.parent_path() / "remotes.toml";
}

Result<Remotes> load_remotes(const zarv_proto::Paths& paths) {
  auto text = zarv_store::read_text(remotes_file(paths), REMOTES_LIMIT);
  if (!text) {
    // Only a missing file counts as empty. Other failures are reported, so an unreadable table
    // isn't mistaken for an empty one and then saved over.
    if (text.error().kind() == ErrorKind::NotFound) return Remotes{};
    return fail(ErrorKind::InvalidData, text.error().display());
  }
  auto doc = tr::parse_document(*text);
  if (!doc) return fail(ErrorKind::InvalidData, "remotes.toml: " + tr::render(doc.error(), *text));
  auto read = read_remotes(*doc);
  if (!read) return fail(ErrorKind::InvalidData, "remotes.toml: " + tr::render(read.error(), *text));
  return std::move(*read);
}

std::string render_remotes(const Remotes& table) {
  if (table.empty()) return "[remotes]\n";
  std::string out;
  for (const auto& [name, r] : table) {
    if (!out.empty()) out += '\n';
    // Names and values go through the TOML writers, so characters special to TOML don't break the
    // file.
    out += fmt::format("[remotes.{}]\nssh = {}\n", toml_edit::key_text(name), toml_edit::basic_string(r.ssh));
    if (r.zarv) out += fmt::format("zarv = {}\n", toml_edit::basic_string(*r.zarv));
  }
  return out;
}

Status save_remotes(const zarv_proto::Paths& paths, const Remotes& table) {
  auto path = remotes_file(paths);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(zarv_base::kind_from_errno(ec.value()), ec.message());
  }
  return zarv_store::atomic_write(path, render_remotes(table));
}

// The other machine may be a Mac running Zarv, so its install places are probed beside this
// system's own.
std::string probe_command() {
  return fmt::format(
      "command -v zarv || for p in /Applications/Zarv.app/Contents/Helpers/zarv \"{}/zarv\" /opt/homebrew/bin/zarv "
      "/usr/local/bin/zarv; do if [ -f \"$p\" ] && [ -x \"$p\" ]; then echo \"$p\"; break; fi; done",
      USER_BIN);
}

std::optional<std::string> probe_path(std::string_view output) {
  std::string text = zarv_base::lossy_utf8(output);
  std::string_view v = text;
  if (v.ends_with("\r\n")) v.remove_suffix(2);
  else if (v.ends_with('\n')) v.remove_suffix(1);
  // Login shells may print text first: "Welcome\n/usr/bin/zarv\n" gives "/usr/bin/zarv". An alias
  // reported by `command -v` doesn't start with a slash and gives none.
  if (auto nl = v.rfind('\n'); nl != std::string_view::npos) v.remove_prefix(nl + 1);
  v = zarv_base::trim(v);
  if (v.empty() || v.front() != '/') return std::nullopt;
  return std::string(v);
}

std::string shell_quote(std::string_view text) {
  bool plain = true;
  for (char c : text) {
    // Non-ASCII bytes match none of these and so force quoting.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("/._-+@:").find(c) != std::string_view::npos;
    if (!ok) plain = false;
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
    // quote added, and a new string opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// As in probe_command: the PATH covers a Mac's install places as well as Linux's.
std::string Remote::command(std::string_view args) const {
  if (zarv) return fmt::format("{} {}", shell_quote(*zarv), args);
  // Double quotes let the remote shell expand $HOME and $PATH; shell_quote would keep them
  // literal.
  return fmt::format("PATH=\"{}:/opt/homebrew/bin:/usr/local/bin:$PATH\" zarv {}", USER_BIN, args);
}

}  // namespace zarv_daemon::remote
