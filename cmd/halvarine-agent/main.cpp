#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kVersion = "0.1.1117";
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "halvarine-agent %s: the service host is not built yet; only -version works.\n", kVersion);
  return 1;
}
