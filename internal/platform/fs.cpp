#include "internal/platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace {

base::Mutex hookMu;
finalPathQuery& querySlot() REQUIRES(hookMu) {
  static finalPathQuery q;
  return q;
}
beforeOpenHook& hookSlot() REQUIRES(hookMu) {
  static beforeOpenHook h;
  return h;
}

base::Result<std::string> hostOf(std::string_view winPath, std::string_view op) {
  if (winPath.find('\0') != std::string_view::npos) return base::fail(base::Error::path(op, winPath, EINVAL));
  auto host = volumes().toHost(winPath);
  if (!host) return base::fail(base::Error::path(op, winPath, ENOENT));
  return host;
}

base::Result<uint32_t> realFinalPath(int fd, char16_t* buf, uint32_t units) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string target(PATH_MAX, '\0');
  ssize_t n = readlink(link, target.data(), target.size());
  if (n < 0) return base::fail(base::Error::sys(errno, base::errnoText(errno)));
  target.resize(static_cast<size_t>(n));
  auto win = volumes().toWindows(target);
  if (!win) return base::fail(base::Error::sys(ENOENT, base::errnoText(ENOENT)));
  std::string full = win->starts_with("\\\\") ? "\\\\?\\UNC\\" + win->substr(2) : "\\\\?\\" + *win;
  std::u16string w = base::toUTF16(full);
  if (w.size() >= units) return static_cast<uint32_t>(w.size() + 1);
  std::memcpy(buf, w.data(), w.size() * sizeof(char16_t));
  buf[w.size()] = u'\0';
  return static_cast<uint32_t>(w.size());
}

}  // namespace

base::Result<int> openFile(std::string_view winPath, int flags, mode_t mode) {
  auto host = hostOf(winPath, "open");
  if (!host) return base::fail(host.error());
  beforeOpenHook hook;
  {
    base::mutexLock lock(hookMu);
    hook = hookSlot();
  }
  if (hook) hook(winPath);
  int fd = ::open(host->c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(base::Error::path("open", winPath, errno));
  return fd;
}

base::Result<int> openForAttributes(std::string_view winPath) {
  auto host = hostOf(winPath, "open");
  if (!host) return base::fail(host.error());
  int fd = ::open(host->c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::path("open", winPath, errno));
  return fd;
}

base::Result<struct stat> statPath(std::string_view winPath, bool followLinks) {
  std::string_view op = followLinks ? "stat" : "lstat";
  auto host = hostOf(winPath, op);
  if (!host) return base::fail(host.error());
  struct stat st;
  int rc = followLinks ? ::stat(host->c_str(), &st) : ::lstat(host->c_str(), &st);
  if (rc != 0) return base::fail(base::Error::path(op, winPath, errno));
  return st;
}

base::Result<struct stat> statHandle(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::fail(base::Error::sys(errno, "fstat: " + base::errnoText(errno)));
  return st;
}

base::Status renamePath(std::string_view fromWin, std::string_view toWin) {
  auto from = hostOf(fromWin, "rename");
  if (!from) return base::fail(from.error());
  auto to = hostOf(toWin, "rename");
  if (!to) return base::fail(to.error());
  if (::rename(from->c_str(), to->c_str()) != 0) {
    int e = errno;
    return base::fail(base::Error::path("rename", std::string(fromWin) + " " + std::string(toWin), e));
  }
  return base::ok();
}

base::Status removePath(std::string_view winPath) {
  auto host = hostOf(winPath, "remove");
  if (!host) return base::fail(host.error());
  if (::unlink(host->c_str()) != 0) return base::fail(base::Error::path("remove", winPath, errno));
  return base::ok();
}

base::Result<uint32_t> getFinalPathNameByHandle(int fd, char16_t* buf, uint32_t units) {
  finalPathQuery q;
  {
    base::mutexLock lock(hookMu);
    q = querySlot();
  }
  return q ? q(fd, buf, units) : realFinalPath(fd, buf, units);
}

finalPathQuery setFinalPathQuery(finalPathQuery q) {
  base::mutexLock lock(hookMu);
  return std::exchange(querySlot(), std::move(q));
}

beforeOpenHook setBeforeOpenHook(beforeOpenHook h) {
  base::mutexLock lock(hookMu);
  return std::exchange(hookSlot(), std::move(h));
}

}  // namespace halvarine::platform
