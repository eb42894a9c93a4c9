// For fuzz targets that lay their input down as files: one folder per fuzzer process, on tmpfs
// where there is one (every input writes and flushes files), removed when the process exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace halvarine::testutil {

inline const std::string& fuzzTempRoot(std::string_view name) {
  static std::string root;
  if (root.empty()) {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/halvarine-" + std::string(name) + "-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl.data());
    if (!d) std::abort();
    root = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
  }
  return root;
}

inline void putFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace halvarine::testutil
