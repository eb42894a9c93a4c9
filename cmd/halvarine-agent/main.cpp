#include <string>
#include <vector>

#include "internal/agent/core/cmdline.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return halvarine::agent::mainEntry(args);
}
