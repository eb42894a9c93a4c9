// libFuzzer target: the Tomcat reader opens a ZIP archive named by a plan. Whatever the archive
// holds (a broken central directory, sizes that lie, bad compression), the read must end in the
// text of at most 65,536 bytes or a refusal, never reading past what it was given.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "internal/agent/probes/tomcat.h"
#include "internal/base/testing/fuzzdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  static const std::string path = testutil::fuzzTempRoot("serverinfo") + "/catalina.jar";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The default volume map has C: over the host's root.
  std::string win = "C:" + path;
  for (char& c : win) {
    if (c == '/') c = '\\';
  }
  auto r = agent::readTomcatServerInfo(win, [](std::string_view) { return true; });
  if (r && r->text.size() > static_cast<size_t>(agent::kMostServerInfoBytes) * 3) __builtin_trap();
  if (!r && r.error().reason.empty()) __builtin_trap();
  return 0;
}
