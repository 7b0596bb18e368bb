#pragma once
// Reading the agents' JSON files, which may carry comments and trailing commas (JSONC).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "zarv/ai_tools/json.h"

namespace zarv::ai_tools {

struct Stripped {
  std::string text;
  bool had_comments = false;
};

// The text without `//` and `/* */` comments and without commas that only close a list or
// an object; string literals are copied whole. An unterminated string or comment runs to
// the end of the text.
Stripped strip_jsonc(std::string_view text);

// Copies the string literal whose opening quote is at `at` (escapes included) and answers
// the index just after its closing quote, or the text's size when it has none.
size_t copy_string(std::string_view text, size_t at, std::string& out);

// A whole file as text: the system's error when it cannot be read (a missing file too), and
// "stream did not contain valid UTF-8" for bytes that are not text.
zarv_base::Result<std::string> read_text_file(const std::filesystem::path& path);

// A JSON or JSONC file's value: comments and trailing commas dropped, an empty or blank file
// reads as an empty object.
zarv_base::Result<Json> read_json(const std::filesystem::path& path);

}  // namespace zarv::ai_tools
