// Windows paths (drive letters, \\server\share) over a volume map to host folders, each component matched without
// regard to case. Tests drive it with volumes().setVolume/setShare, or a "volumes" file under HALVARINE_PLATFORM_ROOT.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::platform {

// The folder that holds the stand-ins' files: HALVARINE_PLATFORM_ROOT, else
// /var/lib/halvarine-platform.
std::string platformRoot();
// Sets HALVARINE_PLATFORM_ROOT for the process (tests; empty unsets it) and reloads the volume
// map. Not for use while other threads read the environment.
void setPlatformRoot(std::string root);
// A file under the platform root.
std::string platformFile(std::string_view name);
// A folder under the platform root (empty: the root itself), made on first use with its missing
// parents: the root and its parents 0755 (every process reads the stand-ins' files, as it would
// the system's), the folder itself with the mode given. Answers its host path.
base::Result<std::string> platformDir(std::string_view name, mode_t mode = 0755);

// True for paths in the device namespace (\\.\, also named pipes) or under \\?\globalroot,
// with / taken as \ and letters in any case. Such paths are never mapped.
bool isDevicePath(std::string_view winPath);

// The volume map. By default C: is /; a "volumes" file under the platform root, one
// "<drive>: <host folder>" or "\\server\share <host folder>" a line, replaces the default.
class volumeMap {
 public:
  volumeMap();
  void setVolume(char drive, std::string hostFolder);
  void removeVolume(char drive);
  void setShare(std::string_view server, std::string_view share, std::string hostFolder);
  void clear();
  // Back to the default (or the platform root's volumes file).
  void reset();

  std::optional<std::string> volume(char drive) const;

  // The host path of a Windows path: "C:\x\y", "C:/x", "\x" (on C:), "\\?\C:\x",
  // "\\server\share\x", "\\?\UNC\server\share\x"; a relative path stays relative to the
  // working folder. Each existing component is matched exactly if it can be, else without
  // regard to case; components that do not exist are kept as written. "." and ".." are
  // resolved lexically. Errors (ENOENT) for an unmapped drive or share and for device paths.
  base::Result<std::string> toHost(std::string_view winPath) const;
  // The same; *entry is the lstat(2) of the host path when the path resolved as written at once,
  // else its st_mode is 0 (the caller stats it if it must).
  base::Result<std::string> toHost(std::string_view winPath, struct stat* entry) const;

  // The Windows form of an absolute host path ("C:\x\y" or "\\server\share\x") by the
  // longest mapped folder that holds it; nullopt when no volume or share holds it.
  std::optional<std::string> toWindows(std::string_view hostPath) const;

 private:
  void loadLocked() REQUIRES(mu_);
  // Every path the agent opens is mapped, from many threads at once, and the map seldom changes:
  // lookups share the lock.
  mutable base::sharedMutex mu_;
  std::map<char, std::string> drives_ GUARDED_BY(mu_);
  struct shareEntry {
    std::string name;  // "server\share" as set
    std::string folder;
  };
  std::map<std::string, shareEntry> shares_ GUARDED_BY(mu_);  // by the folded name
};

// The process-wide volume map that every file helper resolves through.
volumeMap& volumes();

// The Windows system folder, %SystemRoot%\System32: SystemRoot from the environment when it is
// an absolute drive path, else C:\Windows. The programs the agent runs as LocalSystem (auditpol,
// PowerShell, wevtutil) run from here by full path, never by bare name, which Windows looks up in
// the application and current folders first. Tests put stand-in programs there through the volume
// map.
std::string systemFolder();
// The host path of a file under the system folder ("auditpol.exe",
// "WindowsPowerShell\v1.0\powershell.exe"), through the volume map.
base::Result<std::string> systemFile(std::string_view relative);

}  // namespace halvarine::platform
