/*
 * Turns a text-to-text change into a written and loaded configuration. edit() does the locking and
 * file access, while the change it runs is built from the helpers: open parses, set alters keys,
 * finish renders and validates. Errors travel as values, and edit() answers with the first one it
 * meets.
 */
#include "daemon/edit/edit.h"

#include <system_error>

#include <filesystem>

#include "base/fmt.h"
#include "base/utf8.h"
#include "config/config.h"
#include "store/files.h"

namespace zarv_daemon::setup {

namespace fs = std::filesystem;
using zarv_proto::Reply;

boost::asio::awaitable<Reply> edit(Host& host, Change change) {
  auto guard = co_await host.edit_lock().lock();
  const fs::path path = host.paths().config;
  const std::string shown = path.string();

  std::string current;
  auto read = zarv_store::read_text(path, MAX_EDIT_BYTES);
  if (read) {
    // Only a missing file counts as empty. Going on after another read error would replace the
    // existing file with text made from nothing.
    current = std::move(*read);
  } else if (read.error().kind() != zarv_base::ErrorKind::NotFound) {
    co_return Reply::Error{fmt::format("{}: {}", shown, read.error().display())};
  }

  // An error here leaves the file untouched. Whatever text comes back is written as it is, so a
  // change has to validate its own result, which finish() does.
  auto next = change(current);
  if (!next) co_return Reply::Error{std::move(next.error())};

  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) co_return Reply::Error{fmt::format("writing {}: {}", shown, ec.message())};
  }
  if (auto w = zarv_store::atomic_write(path, *next); !w) {
    co_return Reply::Error{fmt::format("writing {}: {}", shown, w.error().display())};
  }

  // The lock stays held across the reload, so the next edit reads what this one wrote and
  // the daemon runs it before anyone else changes the file.
  auto reloaded = co_await host.reload();
  // The new text is already on disk here; a failed reload is reported but the file is not put
  // back.
  if (!reloaded) co_return Reply::Error{std::move(reloaded.error())};
  co_return Reply::Ok{};
}

std::expected<toml_edit::Document, std::string> open(std::string_view text) {
  auto doc = toml_edit::Document::parse(text);
  if (!doc) return std::unexpected(fmt::format("the config file doesn't parse: {}", doc.error().display()));
  return std::move(*doc);
}

std::expected<void, std::string> set(toml_edit::Document& doc, const toml_edit::Path& table, std::string_view key,
                                     std::optional<toml_edit::Value> value) {
  if (auto s = doc.set(table, key, std::move(value)); !s) return std::unexpected(s.error().display());
  return {};
}

bool same(const toml_edit::Value& old_value, const toml_edit::Value& new_value) {
  return toml_edit::same(old_value, new_value);
}

std::expected<std::string, std::string> finish(const toml_edit::Document& doc) {
  std::string text = doc.render();
  auto parsed = config::Config::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return text;
}

// A text of blanks only, such as "   ", gives nothing, and passing that on to set() removes the
// key.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = zarv_base::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace zarv_daemon::setup
