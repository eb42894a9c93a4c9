// libFuzzer target: conn.json as found on disk (written by an older agent, damaged, or edited).
// Whatever loads must save and load back to the same state.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/testing/fuzzdir.h"

#include "internal/agent/core/connbook.h"

namespace {
const std::string& tempRoot() { return halvarine::testutil::fuzzTempRoot("connbook"); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::agent;
  static const std::string in = tempRoot() + "/in", out = tempRoot() + "/out";
  static const bool made = ::mkdir(in.c_str(), 0700) == 0 && ::mkdir(out.c_str(), 0700) == 0;
  if (!made) std::abort();
  {
    std::ofstream f(in + "/conn.json", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  connState st = loadConn(in);
  ::unlink((out + "/conn.json").c_str());
  st.save(out);
  if (!(loadConn(out) == st)) std::abort();
  return 0;
}
