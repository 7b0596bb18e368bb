#pragma once
// Runs Python's json module over texts we wrote and returns its compact and indented dumps,
// as an independent check of our writers.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>
#include "test_paths.h"
#include "support/temp_dir.h"

namespace proto_test {

// For each text: Python's (compact, indented) dump of what it decoded. Empty on failure.
inline std::vector<std::pair<std::string, std::string>> python_dumps(const std::vector<std::string>& texts) {
  zarv_test::TempDir tmp("zpj");
  std::string dir = tmp.path().string();
  std::string in = dir + "/in", out = dir + "/out";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& t : texts) {
      f << t;
      f.put('\0');
    }
  }
  std::string cmd = "'" ZARV_PYTHON "' '" ZARV_SOURCE_DIR "/tests/proto/json_oracle.py' " + in + " " + out;
  int rc = std::system(cmd.c_str());
  std::vector<std::pair<std::string, std::string>> result;
  if (rc == 0) {
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t nul = all.find('\0', start);
      parts.push_back(all.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
      if (nul == std::string::npos) break;
      start = nul + 1;
    }
    for (size_t i = 0; i + 1 < parts.size(); i += 2) result.emplace_back(parts[i], parts[i + 1]);
  }
  return result;
}

}  // namespace proto_test
