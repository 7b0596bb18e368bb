#pragma once
// SSH key grants: one line each in ~/.ssh/authorized_keys whose forced command runs this
// program's `bridge` with the grant's role, name and optional port list. Building a line,
// appending it, reading grants back and removing a name's lines. Every writer holds the
// exclusive flock of .ssh/.zarv-keys.lock for its whole read-modify-write; readers take no lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/remote.h"
#include "store/files.h"

namespace zarv_daemon::remote {

// authorized_keys is read whole up to this size, by every reader and writer alike: a file
// that one of them could read and another could not would leave a grant that works but cannot
// be revoked.
inline constexpr uint64_t AUTHORIZED_KEYS_LIMIT = 16 << 20;
// The longest comment a granted key may carry.
inline constexpr size_t KEY_COMMENT_LIMIT = 256;

std::filesystem::path ssh_dir(const std::filesystem::path& home);
std::filesystem::path authorized_keys_file(const std::filesystem::path& home);

// The bytes of an authorized_keys file, whatever its encoding (lines of other keys are not
// ours to judge); none when it does not exist. Never read through a link ("SSH grants must be
// a regular file"), and at most AUTHORIZED_KEYS_LIMIT bytes ("SSH grant file is too large").
zarv_base::Result<std::optional<std::string>> read_authorized_keys(const std::filesystem::path& file);

// What a failed revoke tells: the grant still stands until the person removes it.
std::string revoke_failed(std::string_view name, const std::filesystem::path& file, const zarv_base::Error& why);

// The lines of a text: split at line feeds, a carriage return before a line feed dropped; a
// final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> key_file_lines(std::string_view text);

// Words split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text);

// The first line of a submitted key text that looks like a public key (trimmed, starting with
// "ssh-", "ecdsa-" or "sk-"), if any.
std::optional<std::string_view> public_key_line(std::string_view key_text);
// Whether such a line is whole: at least two words, no double quote, and key data of ASCII
// letters, digits, "+", "/" and "=" only.
bool key_line_intact(std::string_view line);
// Whether a key type is one the SSH server reads in authorized_keys.
bool known_key_type(std::string_view type);

// The grant line for a key, ended by a line feed:
//   command="EXE bridge --role ROLE --as NAME[ --ports a,b]",restrict KEY
// or the first failed check's text.
std::expected<std::string, std::string> grant_line(std::string_view exe, std::string_view name,
                                                   std::string_view role,
                                                   const std::optional<std::vector<std::string>>& ports,
                                                   std::string_view key_text);

// Whether a line of authorized_keys is a grant: command=" somewhere, and its first quoted part
// runs the bridge with a role and a name.
bool is_grant(std::string_view line);
// The name a grant line grants, if it is a grant that has one.
std::optional<std::string> grant_as(std::string_view line);
// The grants of an authorized_keys text, in file order.
std::vector<zarv_proto::remote::GrantInfo> parse_grants(std::string_view text);

// The exclusive lock on `dir`/.zarv-keys.lock (created 0600, never through a link), waiting
// as long as another holder keeps it; released when the file is dropped.
zarv_base::Result<zarv_store::File> key_lock(const std::filesystem::path& dir);

// Appends a grant line to the home's authorized_keys under the lock (.ssh created 0700 when
// missing; the file 0600, never through a link); ends an unfinished last line first.
zarv_base::Status add_grant(const std::filesystem::path& home, std::string_view line);

// Removes every grant line of `name`, rewriting the file through a new temporary file and a
// rename; other lines stay as they were. Answers how many lines went; with none, the file is
// not touched.
zarv_base::Result<size_t> remove_grants(const std::filesystem::path& home, std::string_view name);

}  // namespace zarv_daemon::remote
