// spooltool -data DIR [-kind KIND]            appends each line of standard input, then closes the segment
// spooltool -data DIR -stream N [-close K]    appends N observation lines ("seq-0", "seq-1", ...; N 0: no
//                                             end), closing the segment after every K lines, and writes
//                                             each confirmed sequence number on its own line
// The spool is the folder "spool" of DIR, opened as the agent opens it.
#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "internal/agent/spool/spool.h"

using halvarine::agent::NewBuffer;

int main(int argc, char** argv) {
  std::string data, kind = "obs";
  long long stream = -1, closeEvery = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "-data")
      data = v;
    else if (f == "-kind")
      kind = v;
    else if (f == "-stream")
      stream = std::stoll(v);
    else if (f == "-close")
      closeEvery = std::stoll(v);
    else {
      std::fprintf(stderr, "spooltool: unknown flag %s\n", f.c_str());
      return 2;
    }
  }
  if (data.empty()) {
    std::fprintf(stderr, "usage: spooltool -data DIR [-kind KIND] [-stream N [-close K]]\n");
    return 2;
  }
  auto b = NewBuffer(data + "/spool", 0);
  if (!b) {
    std::fprintf(stderr, "spooltool: %s\n", b.error().text().c_str());
    return 1;
  }
  auto& spool = **b;
  if (stream >= 0) {
    for (long long i = 0; stream == 0 || i < stream; i++) {
      std::string line = fmt::format(R"({{"schema":"kyv.observation.v2","obs_id":"seq-{}","seq":{}}})", i, i);
      if (auto st = spool.Append(kind, line); !st) {
        std::fprintf(stderr, "spooltool: %s\n", st.error().text().c_str());
        return 1;
      }
      std::printf("%lld\n", i);
      std::fflush(stdout);
      if (closeEvery > 0 && i % closeEvery == closeEvery - 1) (void)spool.CloseKind(kind);
    }
    return spool.CloseKind(kind) ? 0 : 1;
  }
  long long n = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (auto st = spool.Append(kind, line); !st) {
      std::fprintf(stderr, "spooltool: %s\n", st.error().text().c_str());
      return 1;
    }
    n++;
  }
  if (auto st = spool.CloseKind(kind); !st) {
    std::fprintf(stderr, "spooltool: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("appended %lld\n", n);
  return 0;
}
