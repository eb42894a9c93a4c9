// What every module's tests share for files: a whole-file read and write of host paths, and a fresh
// temporary folder that goes with the test. Header-only, so any test binary can include it.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/base/sys.h"

namespace halvarine::testutil {

// The whole file as bytes; "" when it cannot be read (a test then fails on the content).
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the bytes to p (replacing it), creating its parent folders; with mode, chmods it. True when
// the whole was written.
inline bool writeFile(const std::filesystem::path& p, std::string_view data,
                      std::optional<mode_t> mode = std::nullopt) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  bool good;
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    good = static_cast<bool>(out);
  }
  if (good && mode) good = base::sys::setFileMode(p.string(), *mode);
  return good;
}

// A new, empty folder under the system's temporary folder, removed with everything in it when the
// object goes.
class tempDir {
 public:
  explicit tempDir(std::string_view prefix = "halvarine") {
    std::string made = base::sys::makeTempFolder(prefix);
    if (made.empty()) {
      std::perror("temporary folder");  // nothing a test could do without its folder
      std::abort();
    }
    path_ = made;
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // A path below the folder.
  std::string operator/(std::string_view rel) const { return (path_ / rel).string(); }
  // Same as readFile / writeFile below the folder.
  std::string read(std::string_view rel) const { return readFile(path_ / rel); }
  bool write(std::string_view rel, std::string_view data, std::optional<mode_t> mode = std::nullopt) const {
    return writeFile(path_ / rel, data, mode);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace halvarine::testutil
