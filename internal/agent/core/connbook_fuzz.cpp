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

#include "internal/agent/core/connbook.h"

namespace {
// A folder of this process's own, on tmpfs where there is one (every input writes and flushes
// files), removed when the fuzzer exits.
std::string root;
const std::string& tempRoot() {
  if (root.empty()) {
    char tmpl[] = "/dev/shm/halvarine-connbook-fuzz-XXXXXX";
    if (::access("/dev/shm", W_OK) != 0) std::strcpy(tmpl, "/tmp/halvarine-connbook-fuzz-XXXXXX");
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    root = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
  }
  return root;
}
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
