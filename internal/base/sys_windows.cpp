/*
 * Does with Windows and CRT calls what the POSIX variant does with its own, keeping the same
 * signatures and result forms. UTF-8 paths are widened before they reach the system for opening
 * and moving, and system error codes are turned into errno values. Objects owned by a thread hang
 * off one process-wide fiber-local slot, whose callback destroys them.
 */
#include "internal/base/sys.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

namespace halvarine::base::sys {

namespace {
std::wstring wide(const std::string& s) {
  // A zero length makes MultiByteToWideChar fail, so empty input is answered first.
  if (s.empty()) return {};
  // The first call only measures. The length is passed explicitly, so n counts no terminator and w
  // gets exactly n units.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
using ownedList = std::vector<std::pair<void*, void (*)(void*)>>;

void WINAPI destroyOwned(void* p) {
  auto* list = static_cast<ownedList*>(p);
  // Reverse order, so later objects go before the ones they may depend on; the list itself was
  // allocated by ownByThread and is freed here.
  for (auto it = list->rbegin(); it != list->rend(); ++it) it->second(it->first);
  delete list;
}

}  // namespace

// A fiber-local slot with a callback: Windows calls it as the thread ends, apart from the emulated
// thread-local storage (which may be gone by then).
void ownByThread(void* p, void (*destroy)(void*)) {
  // The static is initialised once for the process; each thread then stores its own list pointer
  // in the shared slot.
  static const DWORD slot = ::FlsAlloc(destroyOwned);
  if (slot == FLS_OUT_OF_INDEXES) return;  // the object then lives as long as the process
  auto* list = static_cast<ownedList*>(::FlsGetValue(slot));
  if (list == nullptr) {
    list = new ownedList;
    ::FlsSetValue(slot, list);
  }
  list->emplace_back(p, destroy);
}

void binaryStandardStreams() {
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
}

std::string errnoDescription(int errnum) {
  char buf[256];
  if (::strerror_s(buf, sizeof buf, errnum) != 0) return "unknown error";
  return buf;
}

int openAppend(const std::string& path, bool truncate) {
  // Binary: the CRT would otherwise write each line feed as CR LF.
  int flags = _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT | (truncate ? _O_TRUNC : 0);
  return ::_wopen(wide(path).c_str(), flags, _S_IREAD | _S_IWRITE);
}

int moveReplace(const std::string& from, const std::string& to) {
  if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  // Callers get errno numbers here as on POSIX; whatever has no close match becomes EIO.
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    default:
      return EIO;
  }
}

void redirectStandardError(int fd) { ::_dup2(fd, 2); }

int localOffset(int64_t sec) {
  time_t tt = static_cast<time_t>(sec);
  struct tm tmv {};
  if (::localtime_s(&tmv, &tt) != 0) return 0;
  // The local broken-down time read as UTC, less the instant, is the offset.
  time_t asUtc = ::_mkgmtime(&tmv);
  if (asUtc == static_cast<time_t>(-1)) return 0;
  return static_cast<int>(asUtc - tt);
}

void setZoneVariable(const std::optional<std::string>& tz) {
  ::_putenv_s("TZ", tz ? tz->c_str() : "");
  ::_tzset();
}

std::string makeTempFolder(std::string_view prefix) {
  std::random_device rd;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  // Only a name that is already taken leads to another random suffix; a different failure ends the
  // loop at once.
  for (int attempt = 0; attempt < 100; attempt++) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(rd()));
    std::filesystem::path p = base / (std::string(prefix) + suffix);
    if (::CreateDirectoryW(p.c_str(), nullptr)) {
      // u8string gives UTF-8 whatever the active code page, matching what wide() expects back.
      const std::u8string u8 = p.u8string();
      return std::string(u8.begin(), u8.end());
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  errno = EIO;
  return {};
}

std::optional<unsigned> fileMode(const std::string&) { return std::nullopt; }

// Reports success without touching the file, so code that sets a mode after writing does not fail
// here.
bool setFileMode(const std::string&, unsigned) { return true; }

}  // namespace halvarine::base::sys
