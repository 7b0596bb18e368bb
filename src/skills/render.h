#pragma once
// The texts of a port's skill: its name in agents' folders, its title and description, the
// whole SKILL.md with the "What Zarv saw" section rendered from the learned facts, and the
// masking of the port's configured secrets. Pure functions of their inputs: the agents'
// commands from the port's journal and the present time come in as arguments.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "skills/facts.h"
#include "store/event.h"

namespace zarv_daemon::skills {

// The skill's directory name in agents' folders: "board-" and the port name lowered, every run
// of other characters one "-", no "-" at either end ("Router_1.lan" → "board-router-1-lan").
std::string skill_name(std::string_view port);

inline constexpr std::string_view WITHHELD = "[skill text withheld: invalid redaction rule]";

// The text with every match of the port's `redact` expressions (in order) replaced by
// "[redacted]"; an expression that does not compile withholds the whole text. A port
// without configuration gets the text back unchanged.
std::string redact(const config::Config& config, std::string_view port, std::string text);

// The port's entry in the configuration, if it has one.
const config::PortConfig* entry_of(const config::Config& config, std::string_view port);

// The configured description when it is not blank, else the learned board model (cut to 80
// characters, control characters replaced), else the port name.
std::string title(std::string_view port, const config::PortConfig* entry, const learn::Facts& facts);
// Markdown inline code: backticks become apostrophes, one backtick on each side.
std::string code(std::string_view text);
// What follows the text's front matter ("---\n" … "\n---\n"), leading white space removed;
// the whole text when it has none.
std::string_view strip_frontmatter(std::string_view text);
inline constexpr size_t DESCRIPTION_MAX = 1024;
// A description typed by a person or proposed by an agent: white space runs collapsed to one
// blank; blank gives none; longer than 1024 characters fails.
std::expected<std::optional<std::string>, std::string> clean_description(const std::optional<std::string>& text);
// One sentence naming the device (SoC, boot loader, system, kernel) and the port.
std::string auto_description(std::string_view port, const config::PortConfig* entry, const learn::Facts& facts);

// Commands agents ran (at most 12) and had refused (at most 8, with the reason), newest first.
struct Commands {
  std::vector<std::string> ran;
  std::vector<std::pair<std::string, std::string>> refused;
  bool operator==(const Commands&) const = default;
};
// From a port's journal, oldest event first (as the journal lists them).
Commands collect_commands(const std::vector<zarv_store::Event>& events);
// The same from the port's recording directory (blocking); an unreadable journal gives none.
Commands read_commands(const std::filesystem::path& recording);

// A time as people read it in skills, in the local time zone: "5 Mar 2025 09:07".
std::string local_time(int64_t seconds);

// Everything besides the facts that the "What Zarv saw" section shows.
struct Seen {
  Commands commands;
  int64_t now = 0;  // seconds since the UNIX epoch
};

// The body of the "What Zarv saw" section.
std::string render_facts(const config::Config& config, std::string_view port, const learn::Facts& facts,
                         const Seen& seen);
// A complete SKILL.md (front matter included), redacted.
std::string compose(const config::Config& config, std::string_view port, const learn::Facts& facts,
                    const std::optional<std::string>& description, std::string_view notes, const Seen& seen);

}  // namespace zarv_daemon::skills
