/*
 * Gives each TempDir a folder of its own through mkdtemp and deletes the tree in the destructor.
 * Files are read and written in binary mode, so bytes such as "\r\n" come back unchanged.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zarv_test {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& parent) {
  std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so path_ is taken from tmpl only after the call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a file system error there instead of throwing out of
  // the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace zarv_test
