// The stand-in programs of testing/fakes (auditpol.exe, powershell.exe, ...) installed where the
// agent runs them from: a test's own C: drive, whose C:\Windows\System32 is the system folder
// while SystemRoot is unset (both put back when the object goes). Each fake is driven by the
// JSON file beside it (its name with ".json" appended), which the test writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/testing/testutil.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::platform::testutil {

class systemFakes {
 public:
  systemFakes() : drive_('C') {
    if (const char* old = std::getenv("SystemRoot")) oldRoot_ = old;
    ::unsetenv("SystemRoot");
  }
  ~systemFakes() {
    if (oldRoot_) ::setenv("SystemRoot", oldRoot_->c_str(), 1);
  }
  systemFakes(const systemFakes&) = delete;
  systemFakes& operator=(const systemFakes&) = delete;

  // Copies testing/fakes/<name> to rel below the system folder ("auditpol.exe",
  // "WindowsPowerShell/v1.0/powershell.exe") with its configuration; answers its host path.
  std::string install(std::string_view name, std::string_view rel, std::string_view configJSON = "{}") const {
    std::filesystem::path to = std::filesystem::path(drive_.host("Windows/System32")) / rel;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(std::filesystem::path(HALVARINE_SOURCE_DIR) / "testing/fakes" / name, to,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    configure(to.string(), configJSON);
    return to.string();
  }
  std::string installAuditpol(std::string_view configJSON = "{}") const {
    return install("auditpol.exe", "auditpol.exe", configJSON);
  }
  std::string installPowerShell(std::string_view configJSON = "{}") const {
    return install("powershell.exe", "WindowsPowerShell/v1.0/powershell.exe", configJSON);
  }
  // Replaces the configuration of an installed fake.
  static void configure(const std::string& installed, std::string_view configJSON) {
    (void)halvarine::testutil::writeFile(installed + ".json", configJSON);
  }
  // A host path on the drive, for logs the fakes write.
  std::string host(std::string_view rel) const { return drive_.host(rel); }

 private:
  mappedDir drive_;
  std::optional<std::string> oldRoot_;
};

}  // namespace halvarine::platform::testutil
