#pragma once
// Line-control sequences: what a reset or a reset into the boot loader does to a port's
// modem-control lines and line speed. A setting holds a preset name or a literal sequence in
// a small step language ("D0|W0.1|D1"); every limit is enforced here, when the configuration
// is read, so a stored sequence is never checked again when it runs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarv_daemon::sequence {

// Set (true) or clear (false) DTR and RTS; a line without a value keeps its state.
struct Lines {
  std::optional<bool> dtr;
  std::optional<bool> rts;
  bool operator==(const Lines&) const = default;
};

// Pause before the next step.
struct Wait {
  std::chrono::nanoseconds duration{0};
  bool operator==(const Wait&) const = default;
};

// Change the line speed; 0 stands for the port's configured baud, 1200 is a bare speed
// change (the boot-loader "touch").
struct Baud {
  uint32_t baud = 0;
  bool operator==(const Baud&) const = default;
};

using Step = std::variant<Lines, Wait, Baud>;
using Sequence = std::vector<Step>;

inline constexpr size_t MAX_TEXT_BYTES = 4096;
inline constexpr size_t MAX_STEPS = 64;
inline constexpr std::chrono::nanoseconds MAX_TOTAL_WAIT = std::chrono::seconds(10);

// The text of a `reset` (bootloader false) or `bootloader` (bootloader true) setting: a
// preset name of that setting's table (exact bytes) or a literal sequence.
std::expected<Sequence, std::string> resolve(std::string_view text, bool bootloader);

// Reads the step language.
std::expected<Sequence, std::string> parse(std::string_view text);

// The preset expansion for a name, if `name` is a preset of the chosen table.
std::optional<std::string_view> preset(std::string_view name, bool bootloader);

}  // namespace zarv_daemon::sequence
