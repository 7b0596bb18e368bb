#pragma once
// The one way the daemon changes config.toml: under the edit lock, read the file, change its
// text with the layout-preserving editor, validate the whole new text, write it atomically,
// reload. The text functions here are shared by the port, policy, agent and remote editors.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/edit/host.h"
#include "proto/reply.h"
#include "toml_edit/document.h"

namespace zarv_daemon::setup {

// The largest configuration file an edit reads.
inline constexpr size_t MAX_EDIT_BYTES = 1 << 20;

// A change: the file's current text in, the new text or a one-line error out.
using Change = std::function<std::expected<std::string, std::string>(std::string_view current)>;

// Runs one edit: lock, read (a missing file reads as empty), change, create the directory,
// write atomically, reload, unlock. The reply is `ok`, or `error` with the message.
boost::asio::awaitable<zarv_proto::Reply> edit(Host& host, Change change);

// Opens the text as a document; the error reads "the config file doesn't parse: {}".
std::expected<toml_edit::Document, std::string> open(std::string_view text);

// Puts one key into a table-like item; nothing removes the key. A value equal to the current
// one (`same`) leaves the key's line as it is, byte for byte.
std::expected<void, std::string> set(toml_edit::Document& doc, const toml_edit::Path& table, std::string_view key,
                                     std::optional<toml_edit::Value> value);

// Typed equality of an old and a new value (strings by text, integers by value, booleans,
// arrays element by element, inline tables by key set; floats and date-times never).
bool same(const toml_edit::Value& old_value, const toml_edit::Value& new_value);

// Renders the document and validates the whole text with the configuration reader; the
// error is the reader's message, unchanged.
std::expected<std::string, std::string> finish(const toml_edit::Document& doc);

// A text trimmed of surrounding white space; nothing when that leaves it empty.
std::optional<std::string> trimmed(const std::optional<std::string>& text);

}  // namespace zarv_daemon::setup
