// zarv_grant_key add HOME EXE NAME ROLE KEYFILE [PORT,...]   appends the grant line
// zarv_grant_key remove HOME NAME                            removes the name's lines
// zarv_grant_key kill NAME                                   ends the name's running bridges
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/remote/bridges.h"
#include "daemon/remote/grants.h"

namespace remote = zarv_daemon::remote;

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 6 && a[0] == "add") {
    std::ifstream in(a[5], std::ios::binary);
    std::stringstream key;
    key << in.rdbuf();
    std::optional<std::vector<std::string>> ports;
    if (a.size() > 6) {
      ports.emplace();
      std::stringstream list(a[6]);
      for (std::string p; std::getline(list, p, ',');) ports->push_back(p);
    }
    auto line = remote::grant_line(a[2], a[3], a[4], ports, key.str());
    if (!line) {
      std::fprintf(stderr, "%s\n", line.error().c_str());
      return 2;
    }
    if (auto s = remote::add_grant(a[1], *line); !s) {
      std::fprintf(stderr, "%s\n", s.error().display().c_str());
      return 2;
    }
    return 0;
  }
  if (a.size() == 3 && a[0] == "remove") {
    auto n = remote::remove_grants(a[1], a[2]);
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().display().c_str());
      return 2;
    }
    std::printf("%zu\n", *n);
    return 0;
  }
  if (a.size() == 2 && a[0] == "kill") {
    std::printf("%zu\n", remote::kill_bridges(a[1]));
    return 0;
  }
  std::fprintf(stderr, "usage: zarv_grant_key add HOME EXE NAME ROLE KEYFILE [PORTS] | remove HOME NAME | kill NAME\n");
  return 2;
}
