#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace halvarine::base {

namespace {

// Closes the descriptor on every way out; close() reports the error of an explicit close.
class ownedFd {
 public:
  explicit ownedFd(int fd) : fd_(fd) {}
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // 0 or the errno of close(2); the descriptor is gone either way.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::optional<Error> writeAll(int fd, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::path("write", shown, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

Status writeDurable(std::string_view hostPath, std::string_view data, writeMode mode, mode_t perm,
                    std::string_view shownAs, leftover existing) {
  const bool move = mode != writeMode::inPlace;
  const std::string path(hostPath);
  const std::string target = move ? path + ".tmp" : path;
  const std::string shownPath = shownAs.empty() ? path : std::string(shownAs);
  const std::string shown = move ? shownPath + ".tmp" : shownPath;

  // A NUL would cut the name the system sees short of the one given.
  if (path.find('\0') != std::string::npos) return fail(Error::path("open", shown, EINVAL));
  // O_NONBLOCK and O_NOCTTY: a pipe or terminal left at the name never blocks or captures us.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (existing == leftover::replace) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(Error::path("remove", shown, errno));
    flags |= O_EXCL | O_NOFOLLOW;
  } else {
    flags |= O_TRUNC | (move ? 0 : O_NOFOLLOW);
  }
  int raw = ::open(target.c_str(), flags, perm);
  if (raw < 0) return fail(Error::path("open", shown, errno));
  ownedFd fd(raw);

  std::optional<Error> err;
  struct stat st;
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  // A reused file keeps its old mode through O_TRUNC and a new one has the umask's; the data get perm.
  if (regular && (st.st_mode & 07777) != perm && ::fchmod(fd.get(), perm) != 0)
    err = Error::path("chmod", shown, errno);
  if (!err) err = writeAll(fd.get(), data, shown);
  if (!err && mode == writeMode::flushedMove && ::fsync(fd.get()) != 0) err = Error::path("sync", shown, errno);
  if (int e = fd.close(); e != 0 && !err) err = Error::path("close", shown, e);
  if (err) {
    // The temporary name is ours whatever it leads to; in place only a regular file is taken away.
    if (move || regular) (void)::unlink(target.c_str());
    return fail(*err);
  }
  if (!move) return ok();
  if (::rename(target.c_str(), path.c_str()) != 0) return fail(Error::path("rename", shown + " " + shownPath, errno));
  return ok();
}

Result<std::string> readBounded(std::string_view hostPath, int64_t limit, std::string_view shownAs) {
  const std::string path(hostPath);
  const std::string shown = shownAs.empty() ? path : std::string(shownAs);
  if (path.find('\0') != std::string::npos) return fail(Error::path("open", shown, EINVAL));
  // O_NONBLOCK: a pipe at the name is refused below instead of waiting for a writer.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return fail(Error::path("open", shown, errno));
  ownedFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::path("read", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::path("read", shown, EINVAL));
  std::string out;
  if (st.st_size > 0 && st.st_size <= limit) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::path("read", shown, errno));
    }
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) + n > limit) return fail(Error::path("read", shown, EFBIG));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace halvarine::base
