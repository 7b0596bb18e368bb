/*
 * Finds the test files and has Python's tomllib judge TOML files as a second reader, independent
 * of the editor. `tomllib_refusals` writes a small script to a temporary folder, runs it on the
 * given files through a shell and hands back what it printed.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <algorithm>
#include "test_paths.h"

namespace toml_edit_test {

std::filesystem::path toml_edit_dir() { return std::filesystem::path(ZARV_SOURCE_DIR) / "tests/toml_edit"; }

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, const std::string& suffix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    // The length is compared first because the subtraction is unsigned and would wrap around for a
    // name shorter than the suffix.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(e.path());
    }
  }
  // A directory iterator gives no fixed order; sorting keeps runs and failure messages comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string tomllib_refusals(const std::vector<std::filesystem::path>& files) {
  TempDir dir;
  auto script = dir.path() / "check.py";
  write_file(script,
             "import sys, tomllib\n"
             "for name in sys.argv[1:]:\n"
             "    try:\n"
             "        with open(name, 'rb') as f:\n"
             "            tomllib.load(f)\n"
             "    except Exception as e:\n"
             "        print(f'{name}: {e}')\n"
             "print('checked')\n");
  std::string cmd = "'" ZARV_PYTHON "' '" + script.string() + "'";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  cmd += " </dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "cannot run python3";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  const std::string done = "checked\n";
  // A refused file doesn't change the exit status, so the closing `checked` line is what proves
  // the script got through every name. Without it the output, with Python's errors merged in, is
  // returned as a failure.
  if (rc != 0 || out.size() < done.size() || out.compare(out.size() - done.size(), done.size(), done) != 0) {
    return "python3 failed: " + out;
  }
  return out.substr(0, out.size() - done.size());
}

}  // namespace toml_edit_test
