// A temporary folder mapped as a drive of the volume map for the life of a test, so tests speak
// Windows paths ("T:\x") over real files; and a platform root of a test's own for the tables the
// stand-ins keep there (stored descriptors, attributes). Both are undone on exit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/base/testing/testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::platform::testutil {

// The Windows form of a host path where the volume map is left as it starts, with C: the
// host's root: "/tmp/x/a.ini" is "C:\tmp\x\a.ini".
inline std::string onDriveC(const std::filesystem::path& hostPath) {
  std::string w = "C:" + hostPath.string();
  for (char& c : w) {
    if (c == '/') c = '\\';
  }
  return w;
}

// Made before a drive is mapped: setting the root reloads the volume map.
class platformRootDir {
 public:
  platformRootDir() {
    const char* old = std::getenv("HALVARINE_PLATFORM_ROOT");
    old_ = old ? old : "";
    setPlatformRoot(dir_.str());
  }
  ~platformRootDir() { setPlatformRoot(old_); }
  platformRootDir(const platformRootDir&) = delete;
  platformRootDir& operator=(const platformRootDir&) = delete;
  std::string path() const { return dir_.str(); }

 private:
  halvarine::testutil::tempDir dir_{"platform-root"};
  std::string old_;
};

class mappedDir {
 public:
  explicit mappedDir(char drive = 'T') : drive_(drive), host_(dir_.str()) { volumes().setVolume(drive_, host_); }
  ~mappedDir() { volumes().reset(); }
  mappedDir(const mappedDir&) = delete;
  mappedDir& operator=(const mappedDir&) = delete;

  const std::string& host() const { return host_; }
  std::string host(std::string_view rel) const { return host_ + "/" + std::string(rel); }
  // "T:\" + rel, with / in rel turned into \.
  std::string win(std::string_view rel = "") const {
    std::string w = std::string(1, drive_) + ":\\" + std::string(rel);
    for (char& c : w) {
      if (c == '/') c = '\\';
    }
    return w;
  }
  // Writes a host file below the folder, creating parent folders.
  void write(std::string_view rel, std::string_view data) const { (void)dir_.write(rel, data); }

 private:
  halvarine::testutil::tempDir dir_;
  char drive_;
  std::string host_;
};

}  // namespace halvarine::platform::testutil
