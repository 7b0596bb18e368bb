#pragma once
// Setting or removing Zarv's entry in an agent's JSON configuration file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "zarv/ai_tools/json.h"

namespace zarv::ai_tools {

// A change the user has to make by hand: what to say, and the text to paste or remove.
struct Manual {
  std::string message;
  std::string snippet;
};

// Why a change failed: an error with its causes, or a change left to the user.
class Failure {
 public:
  Failure(zarv_base::Error e) : v_(std::move(e)) {}
  Failure(Manual m) : v_(std::move(m)) {}
  // The error's chain joined by ": ", or the manual change's message.
  std::string display() const;
  const Manual* manual() const { return std::get_if<Manual>(&v_); }

 private:
  std::variant<zarv_base::Error, Manual> v_;
};

template <class T>
using Changed = std::expected<T, Failure>;

// Sets (`entry` given) or removes the member "zarv" of the object `key` in a JSON or JSONC
// file. Nothing is written when nothing changes. A file with comments that needs a change is
// left alone: the failure is a `Manual` with the snippet to apply. Otherwise the document is
// written back pretty-printed, the rest of it kept as data (members in order, numbers as
// written).
Changed<void> edit_json(const std::filesystem::path& path, std::string_view key, const std::optional<Json>& entry);

}  // namespace zarv::ai_tools
