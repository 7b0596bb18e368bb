/*
 * Gives the editor tests raw file access, throwaway folders and a second opinion on TOML from
 * Python. Reading and writing are binary and throw on failure, so golden comparisons see exact
 * bytes. The tomllib check writes a small script into its own TempDir, runs it over the given
 * files and turns its output into a string that is empty only when every file loaded.
 */
#include "toml_edit/support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <algorithm>
#include "test_paths.h"

namespace toml_edit_test {

std::filesystem::path data_dir() { return std::filesystem::path(ZARV_SOURCE_DIR) / "tests/daemon/toml_edit"; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, const std::string& suffix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(e.path());
    }
  }
  // Directory iteration has no fixed order; sorting makes failures repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tomledit-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form doesn't throw on file system errors, which a destructor must not let out.
  std::filesystem::remove_all(path_, ec);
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
  std::string cmd = "python3 '" + script.string() + "'";
  // Single quotes protect spaces, but a path must not itself contain one.
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  cmd += " </dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "cannot run python3";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // The closing line proves the script reached its end; without it, a crash could look like a list
  // of refusals.
  const std::string done = "checked\n";
  if (rc != 0 || out.size() < done.size() || out.compare(out.size() - done.size(), done.size(), done) != 0) {
    return "python3 failed: " + out;
  }
  return out.substr(0, out.size() - done.size());
}

}  // namespace toml_edit_test
