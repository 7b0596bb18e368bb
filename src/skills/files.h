#pragma once
// The files of one port's skill directory (learned.json, skill.json, SKILL.md, history.jsonl,
// proposal.json): their records, their byte forms and the only way they are read and written.
// Every access opens the port's directory without following a link and works inside it, so a
// skill directory that is (or becomes) a symbolic link is never read through or written into.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/record.h"
#include "proto/skills.h"
#include "skills/facts.h"
#include "store/files.h"

namespace zarv_daemon::skills {

using zarv_base::Result;
using zarv_base::Status;

inline constexpr uint64_t READ_LIMIT = 4ull << 20;
inline constexpr uint64_t HISTORY_READ_LIMIT = 24ull << 20;
inline constexpr size_t HISTORY_KEEP = 50;
// The history handed to a client: encoded entries up to this many bytes (at least one entry).
inline constexpr uint64_t HISTORY_SHOWN = 512ull << 10;
inline constexpr uint32_t LEARNED_FORMAT = 3;
inline constexpr std::string_view SYMLINK_DIR = "skill directory must not be a symlink";

inline constexpr std::string_view LEARNED_FILE = "learned.json";
inline constexpr std::string_view SAVED_FILE = "skill.json";
inline constexpr std::string_view SKILL_FILE = "SKILL.md";
inline constexpr std::string_view HISTORY_FILE = "history.jsonl";
inline constexpr std::string_view PROPOSAL_FILE = "proposal.json";

// skill.json: the saved skill's bookkeeping.
struct Saved {
  bool published = false;
  std::optional<std::string> description;
  std::string notes;
  uint32_t version = 0;  // the last published version; 0: never published
  std::optional<uint64_t> published_ms;
  std::optional<std::string> digest;  // the facts digest at the last publication
  ZARV_RECORD_MEMBERS(Saved)
};

// proposal.json and one line of history.jsonl have the wire records' keys and order.
using Proposal = zarv_proto::skills::SkillProposal;
using Version = zarv_proto::skills::SkillVersion;

// learned.json: where the learner resumes.
struct Learned {
  uint32_t version = 0;  // the format; written as LEARNED_FORMAT
  uint64_t next = 0;
  learn::Facts facts;
  ZARV_RECORD_MEMBERS(Learned)
};

// Opens the directory that holds a skill file. A link or anything but a directory fails with
// SYMLINK_DIR (kind InvalidInput); a missing directory with the system's not-found error.
Result<zarv_store::File> open_skill_dir(const std::filesystem::path& dir);

// The skill file replaced whole, atomically, inside its checked directory.
Status write_atomic(const std::filesystem::path& file, std::string_view bytes);
// The skill file's text (at most READ_LIMIT bytes) from its checked directory; every error
// is returned, a missing file included.
Result<std::string> read_text(const std::filesystem::path& file);
// A JSON record (Saved, Learned, Proposal) read strictly; any failure gives none.
template <class R>
std::optional<R> read_json(const std::filesystem::path& file);
// Removes a file of a skill directory, ignoring every failure.
void remove_file(const std::filesystem::path& file);
// Creates a port directory and its missing parents (0777 less the umask).
Status create_dir(const std::filesystem::path& dir);

// Appends one compact line to the port directory's history.jsonl, keeping the newest 50 lines
// (old lines are kept verbatim, blank or malformed ones included).
Status append_history(const std::filesystem::path& dir, const Version& v);
// The history shown with a skill: newest first, undecodable lines skipped, at most
// HISTORY_SHOWN bytes of entries once one is taken. Any failure gives an empty history.
std::vector<Version> read_history(const std::filesystem::path& dir);

// The lines of a text: split at "\n", a "\r" before it dropped, a last line without "\n" kept.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace zarv_daemon::skills
