#pragma once
// A private temporary directory removed with everything in it when the test ends, and quick
// whole-file reads and writes for the recording's tests.
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace zarv_store_test {

using zarv_test::TempDir;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace zarv_store_test
