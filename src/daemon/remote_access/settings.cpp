/*
 * Turns the wanted remote settings into new configuration text and touches no file itself. The
 * values are first checked against the parsed configuration; then the same text is opened as an
 * editable document, where the keys are set one by one. An error at any step returns only its
 * message, so a half-made edit never leaves the function.
 */
#include "daemon/remote_access/settings.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/edit/edit.h"
#include "toml_edit/document.h"

namespace zarv_daemon::remote {

using toml_edit::ItemKind;
using toml_edit::Value;

namespace {

std::unexpected<std::string> failed(std::string text) { return std::unexpected(std::move(text)); }

// Only the form is checked: `alice` passes without an @, while `al ice`, a login with a space in
// front and one containing a double quote are refused.
bool tailnet_login(std::string_view login) {
  if (zarv_base::trim(login).empty()) return false;
  for (char32_t c : zarv_base::to_scalars(login)) {
    if (c == U'"' || zarv_base::is_white_space(c)) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> set_remote_text(std::string_view text,
                                                        const zarv_proto::remote::RemoteFields& fields) {
  auto config = config::Config::parse(text);
  if (!config) return failed(std::move(config.error()));

  // The lambda refers to the ports inside the parsed configuration, so that must outlive this
  // object.
  config::ListenerPorts listeners(fields.http_port,
                                  [&ports = config->ports](std::string_view name) { return ports.contains(name); });
  if (auto refused = listeners.web()) return failed(std::move(*refused));
  for (const auto* logins : {&fields.owners, &fields.viewers}) {
    for (const auto& login : *logins) {
      if (!tailnet_login(login)) return failed(fmt::format("`{}` isn't a tailnet login (like alice@example.com)", login));
    }
  }
  for (const auto& [name, port] : fields.rfc2217) {
    if (auto refused = listeners.add(name, port)) return failed(std::move(*refused));
  }
  // The trimmed address is both what is checked and what is written.
  std::optional<std::string> bind = setup::trimmed(fields.rfc2217_bind);
  if (bind) {
    if (auto refused = config::bind_refusal(*bind)) return failed(std::move(*refused));
  }

  auto doc = setup::open(text);
  if (!doc) return failed(std::move(doc.error()));

  // A setting these fields do not carry keeps the table.
  const bool store = fields.http_port || !fields.owners.empty() || !fields.viewers.empty() ||
                     !fields.rfc2217.empty() || bind || config->remote.sessions_per_token;
  // With all fields empty and no sessions_per_token in the old text, the whole table goes instead
  // of staying behind empty.
  if (!store) {
    doc->remove({"remote"});
    return setup::finish(*doc);
  }

  const toml_edit::Path table{"remote"};
  // Both spellings are edited where they stand: a [remote] header and `remote = { http_port = 8080
  // }`.
  switch (doc->kind(table)) {
    case ItemKind::None:
      if (auto s = doc->ensure_table(table); !s) return failed(s.error().display());
      break;
    case ItemKind::Table:
    case ItemKind::InlineTable:
      break;
    default:
      return failed("`remote` in the config isn't a table");
  }

  // An empty list becomes no value, not an empty array.
  auto list = [](const std::vector<std::string>& items) -> std::optional<Value> {
    if (items.empty()) return std::nullopt;
    return Value::string_array(items);
  };
  std::optional<Value> http;
  if (fields.http_port) http = Value::integer_value(*fields.http_port);
  std::optional<Value> rfc2217;
  if (!fields.rfc2217.empty()) {
    std::vector<std::pair<std::string, Value>> items;
    for (const auto& [name, port] : fields.rfc2217) items.emplace_back(name, Value::integer_value(port));
    rfc2217 = Value::inline_table(std::move(items));
  }
  std::optional<Value> bind_value;
  if (bind) bind_value = Value::string(*bind);

  std::pair<std::string_view, std::optional<Value>> keys[] = {
      {"http_port", std::move(http)},
      {"owners", list(fields.owners)},
      {"viewers", list(fields.viewers)},
      {"rfc2217", std::move(rfc2217)},
      {"rfc2217_bind", std::move(bind_value)},
  };
  // Absent settings are handed on as none, not skipped, so that clearing a field also reaches the
  // document. sessions_per_token is not among these keys and is left alone.
  for (auto& [key, value] : keys) {
    if (auto s = setup::set(*doc, table, key, std::move(value)); !s) return failed(std::move(s.error()));
  }
  return setup::finish(*doc);
}

}  // namespace zarv_daemon::remote
