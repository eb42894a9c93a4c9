// libFuzzer target: an IIS or W3C log's header comes from the host. w3cFields names the fields of
// the last "#Fields:" line among the file's first 5000 lines, each a run of non-blank bytes, and
// leaves the file at its start, whatever the bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/logs/logreader.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// What the header should name, line by line (the inputs stay far below a line of 1 MiB).
std::vector<std::string> expected(std::string_view text) {
  std::vector<std::string> names;
  for (int lines = 0; lines < halvarine::agent::kW3CHeaderLines && !text.empty(); ++lines) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with("#Fields:")) continue;
    names.clear();
    std::string_view rest = line.substr(8);
    for (size_t i = 0; i < rest.size();) {
      while (i < rest.size() && blank(rest[i])) ++i;
      size_t st = i;
      while (i < rest.size() && !blank(rest[i])) ++i;
      if (i > st) names.emplace_back(rest.substr(st, i - st));
    }
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("w3c", 0);
  if (fd < 0) __builtin_trap();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) __builtin_trap();
  (void)lseek(fd, 0, SEEK_SET);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (halvarine::agent::w3cFields(fd) != expected(text)) __builtin_trap();
  if (lseek(fd, 0, SEEK_CUR) != 0) __builtin_trap();
  return 0;
}
