/*
 * Wraps the POSIX calls for files, time zone, error text and per-thread clean-up in plain
 * functions; the only state kept here is one list of owned objects per thread. Failures come back
 * as values whose form depends on the function, such as a negative descriptor, an errno number, an
 * empty string or nullopt.
 */
#include "internal/base/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>
#include <vector>

namespace halvarine::base::sys {

void ownByThread(void* p, void (*destroy)(void*)) {
  // Here thread_local destructors are sound: one list per thread, emptied in reverse at its end.
  struct ownedList {
    std::vector<std::pair<void*, void (*)(void*)>> items;
    ~ownedList() {
      // Newest first, so an object may still use those registered before it.
      for (auto it = items.rbegin(); it != items.rend(); ++it) it->second(it->first);
    }
  };
  thread_local ownedList list;
  list.items.emplace_back(p, destroy);
}

void binaryStandardStreams() {}

std::string errnoDescription(int errnum) {
  char buf[256];
  // This strerror_r returns the address of the text, which need not be buf, so s is what must be
  // read.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return s ? s : "unknown error";
}

int openAppend(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    // A signal can interrupt the open before it completes; only that failure is retried.
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int moveReplace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void redirectStandardError(int fd) { ::dup2(fd, STDERR_FILENO); }

int localOffset(int64_t sec) {
  time_t tt = static_cast<time_t>(sec);
  struct tm tmv {};
  if (!localtime_r(&tt, &tmv)) return 0;
  return static_cast<int>(tmv.tm_gmtoff);
}

void setZoneVariable(const std::optional<std::string>& tz) {
  if (tz) {
    ::setenv("TZ", tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

std::string makeTempFolder(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::optional<unsigned> fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Masks off the file type bits, keeping permissions, set-id and sticky.
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool setFileMode(const std::string& path, unsigned mode) { return ::chmod(path.c_str(), mode) == 0; }

}  // namespace halvarine::base::sys
