#include <malloc.h>

#include <string>
#include <vector>

#include "internal/agent/core/cmdline.h"

int main(int argc, char** argv) {
  // The allocator gives each thread that allocates an arena of its own, up to eight a processor,
  // and each keeps the pages freed in it: with a thread or two per on-change item that was most
  // of the agent's memory. The agent's threads mostly wait; four arenas serve them.
  (void)mallopt(M_ARENA_MAX, 4);
  std::vector<std::string> args(argv + 1, argv + argc);
  return halvarine::agent::mainEntry(args);
}
