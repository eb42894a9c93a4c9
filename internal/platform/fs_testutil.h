// A temporary folder mapped as a drive of the volume map for the life of a test, so tests speak
// Windows paths ("T:\x") over real files. Removes the folder and restores the map on exit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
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
