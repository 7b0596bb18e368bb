#pragma once
// Files, temporary folders and Python's tomllib for the editor's tests.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace toml_edit_test {

using zarv_test::read_file;
using zarv_test::TempDir;
using zarv_test::write_file;

std::filesystem::path toml_edit_dir();  // tests/toml_edit
// The files of a folder whose names end in `suffix`, sorted.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, const std::string& suffix);

// Loads every file with Python's tomllib; returns one line per file it refused (empty
// when all load). A missing python3 shows as a failure.
std::string tomllib_refusals(const std::vector<std::filesystem::path>& files);

}  // namespace toml_edit_test
