#include <malloc.h>

#include <string>
#include <vector>

#include "internal/agent/core/cmdline.h"

int main(int argc, char** argv) {
  // The allocator gives each thread that allocates an arena of its own, up to eight a processor,
  // and each keeps the pages freed in it: with a thread or two per on-change item that was most
  // of the agent's memory. The agent's threads mostly wait; four arenas serve them.
  (void)mallopt(M_ARENA_MAX, 4);
  // Blocks of 128 KiB and more are mapped on their own and unmapped when freed. Left to itself,
  // the allocator raises that bound after the first such block is freed (up to 32 MiB), and the
  // bound for trimming an arena's top with it: a buffer of megabytes a read frees afterwards stays
  // at the top of a thread's arena, which malloc_trim does not hand back, and the idle agent
  // keeps it. Set, neither bound moves.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  (void)mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  std::vector<std::string> args(argv + 1, argv + argc);
  return halvarine::agent::mainEntry(args);
}
