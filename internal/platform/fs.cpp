#include "internal/platform/fs.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/fsopen.h"
#include "internal/platform/pathtable.h"
#include "internal/platform/paths.h"
#include "internal/platform/secdesc.h"
#include "internal/platform/token.h"

namespace halvarine::platform {

namespace {

base::Mutex hookMu;
// Whether a final-path query or an open hook is set: nearly every open runs with neither, and
// then takes no lock for them.
std::atomic<bool> queryIsSet{false}, hookIsSet{false};
finalPathQuery& querySlot() REQUIRES(hookMu) {
  static finalPathQuery q;
  return q;
}
beforeOpenHook& hookSlot() REQUIRES(hookMu) {
  static beforeOpenHook h;
  return h;
}
folderReadHook& readHookSlot() REQUIRES(hookMu) {
  static folderReadHook h;
  return h;
}

pathTable& attributesTable() {
  static pathTable t("attributes");
  return t;
}

base::Result<std::string> hostOf(std::string_view winPath, std::string_view op, struct stat* entry = nullptr) {
  if (winPath.find('\0') != std::string_view::npos) return base::fail(base::Error::path(op, winPath, EINVAL));
  auto host = volumes().toHost(winPath, entry);
  if (!host) return base::fail(base::Error::path(op, winPath, ENOENT));
  return host;
}

std::string procLink(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// The process's folder of open descriptors, opened as the program starts (before anything counts
// its descriptors) and kept: a handle's path read through it is the lookup of the descriptor's
// number alone, where /proc/self/fd/N walks four names from the root at every open. A forked
// child has descriptors of its own, so it opens its own folder in place of its parent's.
class procFdFolder {
 public:
  procFdFolder() {
    reopen();
    ::pthread_atfork(nullptr, nullptr, [] { folder().reopen(); });
  }
  static procFdFolder& folder();
  // -1 when the folder could not be opened: the path is then read the long way.
  int fd() const { return fd_.load(std::memory_order_acquire); }

 private:
  void reopen() {
    // Only open and close, as a child may call nothing else before it runs a program.
    int old = fd_.exchange(-1);
    if (old >= 0) ::close(old);
    int fd = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Never one of the standard three, which a program that started without them fills later.
    if (fd >= 0 && fd <= STDERR_FILENO) {
      int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      ::close(fd);
      fd = high;
    }
    fd_.store(fd, std::memory_order_release);
  }
  std::atomic<int> fd_{-1};
};

procFdFolder& procFdFolder::folder() {
  static procFdFolder f;
  return f;
}

[[maybe_unused]] const procFdFolder& procFdsAtStart = procFdFolder::folder();

base::Result<std::string> handleHostPath(int fd) {
  std::string target(PATH_MAX, '\0');
  int folder = procFdFolder::folder().fd();
  ssize_t n = -1;
  if (folder >= 0) {
    char name[16];
    *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
    n = ::readlinkat(folder, name, target.data(), target.size());
  }
  // Without the folder, or when something closed or replaced it, the long way.
  if (folder < 0 || (n < 0 && (errno == EBADF || errno == ENOTDIR)))
    n = ::readlink(procLink(fd).c_str(), target.data(), target.size());
  if (n < 0) return base::fail(base::Error::sys(errno, base::errnoText(errno)));
  target.resize(static_cast<size_t>(n));
  return target;
}

base::Result<uint32_t> realFinalPath(int fd, char16_t* buf, uint32_t units) {
  auto target = handleHostPath(fd);
  if (!target) return base::fail(target.error());
  auto win = volumes().toWindows(*target);
  if (!win) return base::fail(base::Error::sys(ENOENT, base::errnoText(ENOENT)));
  std::string full = win->starts_with("\\\\") ? "\\\\?\\UNC\\" + win->substr(2) : "\\\\?\\" + *win;
  std::u16string w = base::toUTF16(full);
  if (w.size() >= units) return static_cast<uint32_t>(w.size() + 1);
  std::memcpy(buf, w.data(), w.size() * sizeof(char16_t));
  buf[w.size()] = u'\0';
  return static_cast<uint32_t>(w.size());
}

// AccessCheck of the process token against the stored descriptor of what the handle opened; a
// handle whose object has none was judged by the host's own permissions already. A stored
// descriptor that does not read denies everything. opened, when given, is the host path the
// handle is known to have been opened as, no link followed on the way: the handle's path is that.
base::Status checkStoredAccess(int fd, std::string_view winPath, uint32_t desired, std::string* handleWin = nullptr,
                               const std::string* opened = nullptr) {
  auto path = opened ? volumes().toWindows(*opened) : handleWindowsPath(fd);
  if (!path) return base::ok();
  if (handleWin) *handleWin = *path;
  auto stored = storedFileSecurity(*path);
  if (!stored) return base::ok();
  if (*stored && accessAllowed(**stored, processTokenSids(), desired)) return base::ok();
  return base::fail(base::Error::path("open", winPath, base::Error::sys(EACCES, "Access is denied")));
}

uint32_t accessOfFlags(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return kFileGenericWrite;
    case O_RDWR:
      return kFileGenericRead | kFileGenericWrite;
    default:
      return kFileGenericRead;
  }
}

}  // namespace

std::optional<std::string> handleWindowsPath(int fd) {
  auto target = handleHostPath(fd);
  if (!target) return std::nullopt;
  return volumes().toWindows(*target);
}

namespace {

// Whether the kernel takes openat2 (5.6 and later, unless a filter refuses it): asked until it
// first says no.
std::atomic<bool> noOpenat2{false};

// A host path the kernel resolves as it is written: absolute, with no empty, "." or ".." part and
// no separator at its end. Opened without following a link, the object opened is the one it
// names, and the path of the handle is the path itself.
bool plainHostPath(std::string_view p) {
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  for (size_t i = 1; i <= p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

// Opens host refusing every link on the way (-1 and errno otherwise, ELOOP for a link): an open
// that succeeds so needs no reading of the handle's path afterwards.
int openFollowingNoLink(const std::string& host, int flags) {
  if (noOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, host.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) noOpenat2.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

// openFile of winPath mapped to host already.
base::Result<int> openHost(std::string_view winPath, const std::string& host, int flags, mode_t mode,
                           std::string* handleWin) {
  if (hookIsSet.load(std::memory_order_acquire)) {
    beforeOpenHook hook;
    {
      base::mutexLock lock(hookMu);
      hook = hookSlot();
    }
    if (hook) hook(winPath);
  }
  const int how = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A read of a plain path is first opened following no link: nearly every file a reader opens
  // is one, and its handle's path is then known. Any failure (a link on the way among them) is
  // left to the open that follows links, which gives the answer and its error as always.
  int fd = -1;
  bool plain = (flags & (O_ACCMODE | O_CREAT | O_TRUNC | O_TMPFILE)) == O_RDONLY && plainHostPath(host);
  if (plain) fd = openFollowingNoLink(host, how);
  plain = fd >= 0;
  if (!plain) fd = ::open(host.c_str(), how, mode);
  if (fd < 0) return base::fail(base::Error::path("open", winPath, errno));
  if (auto st = checkStoredAccess(fd, winPath, accessOfFlags(flags), handleWin, plain ? &host : nullptr); !st) {
    ::close(fd);
    return base::fail(st.error());
  }
  return fd;
}

}  // namespace

base::Result<int> openFile(std::string_view winPath, int flags, mode_t mode) {
  auto host = hostOf(winPath, "open");
  if (!host) return base::fail(host.error());
  return openHost(winPath, *host, flags, mode, nullptr);
}

base::Result<int> openFileChecked(std::string_view winPath, int flags,
                                  const std::function<base::Status(const struct stat&)>& check,
                                  std::string& handleWin) {
  handleWin.clear();
  // The mapping's own lstat of the path serves the check unless it saw a link or nothing.
  struct stat st {};
  auto host = hostOf(winPath, "open", &st);
  if (!host) return base::fail(host.error());
  if ((st.st_mode != 0 && !S_ISLNK(st.st_mode)) || ::stat(host->c_str(), &st) == 0) {
    if (auto ok = check(st); !ok) return base::fail(ok.error());
  }
  return openHost(winPath, *host, flags, 0, &handleWin);
}

base::Result<int> openForAttributes(std::string_view winPath, bool followLinks) {
  auto host = hostOf(winPath, "open");
  if (!host) return base::fail(host.error());
  int fd = ::open(host->c_str(), O_PATH | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return base::fail(base::Error::path("open", winPath, errno));
  if (auto st = checkStoredAccess(fd, winPath, kReadControl | kFileReadAttributes); !st) {
    ::close(fd);
    return base::fail(st.error());
  }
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
  if (queryIsSet.load(std::memory_order_acquire)) {
    base::mutexLock lock(hookMu);
    q = querySlot();
  }
  return q ? q(fd, buf, units) : realFinalPath(fd, buf, units);
}

bool finalPathQuerySet() { return queryIsSet.load(std::memory_order_acquire); }

finalPathQuery setFinalPathQuery(finalPathQuery q) {
  base::mutexLock lock(hookMu);
  queryIsSet.store(static_cast<bool>(q), std::memory_order_release);
  return std::exchange(querySlot(), std::move(q));
}

beforeOpenHook setBeforeOpenHook(beforeOpenHook h) {
  base::mutexLock lock(hookMu);
  hookIsSet.store(static_cast<bool>(h), std::memory_order_release);
  return std::exchange(hookSlot(), std::move(h));
}

// ---- attributes ----

uint32_t fileAttributes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  uint32_t bits = S_ISDIR(st.st_mode)   ? kFileAttributeDirectory
                  : S_ISLNK(st.st_mode) ? kFileAttributeReparsePoint
                                        : kFileAttributeArchive;
  // The flags are asked of a handle that can be read; one opened for attributes only is opened
  // again through its /proc link for that.
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    int flagsFd = fd, own = -1;
    if (::fcntl(fd, F_GETFL) & O_PATH) {
      own = ::open(procLink(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      flagsFd = own;
    }
    int flags = 0;
    if (flagsFd >= 0 && ::ioctl(flagsFd, FS_IOC_GETFLAGS, &flags) == 0) {
      if (flags & FS_COMPR_FL) bits |= kFileAttributeCompressed;
      if (flags & FS_ENCRYPT_FL) bits |= kFileAttributeEncrypted;
    }
    if (own >= 0) ::close(own);
  }
  if (auto path = handleWindowsPath(fd)) {
    if (auto stored = attributesTable().lookup(*path)) {
      uint32_t extra = 0;
      std::string_view hex = *stored;
      if (hex.starts_with("0x")) hex.remove_prefix(2);
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), extra, 16);
      if (ec == std::errc() && p == hex.data() + hex.size()) bits |= extra;
    }
  }
  return bits;
}

base::Status setStoredAttributes(std::string_view winPath, uint32_t bits) {
  return attributesTable().set(winPath, bits ? fmt::format("0x{:x}", bits) : "");
}

// ---- links ----

base::Result<linkTarget> readLink(std::string_view winPath) {
  auto host = hostOf(winPath, "readlink");
  if (!host) return base::fail(host.error());
  std::string text(PATH_MAX, '\0');
  ssize_t n = ::readlink(host->c_str(), text.data(), text.size());
  if (n < 0) return base::fail(base::Error::path("readlink", winPath, errno));
  text.resize(static_cast<size_t>(n));
  struct stat st {};
  linkTarget out;
  out.junction = ::stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  namespace fs = std::filesystem;
  // A junction keeps its target as an absolute path; a symbolic link keeps what it was given.
  std::string absolute = text;
  if (out.junction && !text.starts_with('/'))
    absolute = (fs::path(*host).parent_path() / text).lexically_normal().string();
  if (absolute.starts_with('/')) {
    if (auto win = volumes().toWindows(absolute)) {
      out.target = *win;
      return out;
    }
  }
  out.target = text;
  for (char& c : out.target) {
    if (c == '/') c = '\\';
  }
  return out;
}

base::Result<std::string> resolveLinks(std::string_view winPath) {
  auto host = hostOf(winPath, "realpath");
  if (!host) return base::fail(host.error());
  char* real = ::realpath(host->c_str(), nullptr);
  if (!real) return base::fail(base::Error::path("realpath", winPath, errno));
  std::string resolved = real;
  ::free(real);
  auto win = volumes().toWindows(resolved);
  if (!win) return base::fail(base::Error::path("realpath", winPath, ENOENT));
  return *win;
}

// ---- folder reads ----

base::Result<folderReader> folderReader::open(std::string_view winPath) {
  auto fd = openFile(winPath, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::fail(fd.error());
  DIR* dir = ::fdopendir(*fd);
  if (!dir) {
    int e = errno;
    ::close(*fd);
    return base::fail(base::Error::path("open", winPath, e));
  }
  return folderReader(dir, std::string(winPath));
}

folderReader::folderReader(folderReader&& o) noexcept
    : dir_(std::exchange(o.dir_, nullptr)), path_(std::move(o.path_)), given_(o.given_) {}

folderReader& folderReader::operator=(folderReader&& o) noexcept {
  if (this != &o) {
    if (dir_) ::closedir(dir_);
    dir_ = std::exchange(o.dir_, nullptr);
    path_ = std::move(o.path_);
    given_ = o.given_;
  }
  return *this;
}

folderReader::~folderReader() {
  if (dir_) ::closedir(dir_);
}

int folderReader::fd() const { return dir_ ? ::dirfd(dir_) : -1; }

folderBatch folderReader::next(size_t most) {
  folderBatch out;
  folderReadHook hook;
  {
    base::mutexLock lock(hookMu);
    hook = readHookSlot();
  }
  if (hook) {
    if (int e = hook(path_, given_); e != 0) {
      out.err = base::Error::path("readdir", path_, e);
      return out;
    }
  }
  while (dir_ && out.entries.size() < most) {
    errno = 0;
    dirent* e = ::readdir(dir_);
    if (!e) {
      if (errno != 0) out.err = base::Error::path("readdir", path_, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.entries.push_back({std::string(name), folder});
  }
  given_ += out.entries.size();
  return out;
}

folderReadHook setFolderReadHook(folderReadHook h) {
  base::mutexLock lock(hookMu);
  return std::exchange(readHookSlot(), std::move(h));
}

}  // namespace halvarine::platform
