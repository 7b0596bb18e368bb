// zarv_grant_key remove HOME NAME   removes the name's grant lines, leaving its bridges running
// zarv_grant_key kill NAME           ends the name's running bridges, leaving its lines
#include <cstdio>
#include <string>
#include <vector>

#include "access/bridges.h"
#include "access/grants.h"

namespace remote = zarv_daemon::remote;

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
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
  std::fprintf(stderr, "usage: zarv_grant_key remove HOME NAME | kill NAME\n");
  return 2;
}
