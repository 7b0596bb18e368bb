#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("zarv %s\n", ZARV_VERSION);
    return 0;
  }
  std::fprintf(stderr, "zarv: not available yet\n");
  return 2;
}
