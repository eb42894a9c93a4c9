/*
 * Carries named pipes over Unix-domain stream sockets, with the outcome of the access check sent
 * as the first byte of a connection. The listener parses its descriptor, binds the socket path and
 * then, for each client, turns the peer's uid and gid into SIDs, walks the access list and sends
 * the verdict. The dialling side connects to the same path and consumes that byte before it hands
 * the connection out, so both ends must keep to this order. The peer override and the folder
 * handles are process-wide, each under its own mutex.
 */
#include "internal/platform/pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/paths.h"
#include "internal/platform/principals.h"
#include "internal/platform/secdesc.h"

namespace halvarine::platform {

namespace {

using base::fail;

constexpr uint32_t kGenericAll = 0x10000000, kGenericRead = 0x80000000, kFileReadData = 0x0001;
// The verdict byte. The dialling side takes any value other than kAdmitted as a refusal.
constexpr char kAdmitted = 0, kRefused = 1;

base::Mutex overrideMu;
std::optional<peerCred> peerOverride GUARDED_BY(overrideMu);

// The prefix is compared with exact case. The result is empty for any other path and for the bare
// prefix, which create and dialPipe both reject as a name; "\\.\pipe\agent" gives "agent".
std::string_view pipeName(std::string_view name) {
  constexpr std::string_view prefix = R"(\\.\pipe\)";
  if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
  return {};
}

// The SIDs under which an access entry can name the peer. The first five need no user database, so
// a uid without an account still matches entries for itself, its group and Everyone. Uid 0 counts
// as SYSTEM through sidOfUid and as Administrators through the line below, whatever its groups
// are.
std::vector<securityId> peerSids(uid_t uid, gid_t gid) {
  std::vector<securityId> sids{sidOfUid(uid), sidOfGid(gid), wellknown::everyone(), wellknown::authenticatedUsers(),
                               wellknown::users()};
  if (uid == 0) sids.push_back(wellknown::administrators());
  if (struct passwd* pw = ::getpwuid(uid)) {
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // When the array is too small, getgrouplist returns -1 and sets n to the count it needs. A
    // user in 70 groups fails at 64 and fits on the second call.
    if (::getgrouplist(pw->pw_name, gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      ::getgrouplist(pw->pw_name, gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(std::max(n, 0)));
    for (gid_t g : groups) sids.push_back(sidOfGid(g));
  }
  return sids;
}

// Opening for reading over one access list: the first entry in order that names the caller and
// a read right decides; no entry refuses. Without a list everyone may open.
bool admits(const securityDescriptor& sd, const std::vector<securityId>& sids) {
  if (!sd.dacl) return true;
  auto mapped = [](uint32_t m) { return (m & kGenericAll) || (m & kGenericRead) || (m & kFileReadData); };
  for (const auto& ace : sd.dacl->aces) {
    // An inherit-only entry applies to child objects, not to the object that carries it.
    if (ace.flags & kAceInheritOnly) continue;
    bool mine = false;
    for (const auto& s : sids) mine = mine || s == ace.sid;
    // An entry without a read right is passed over whether it allows or denies, so a deny of
    // writing alone does not stop a later allow from admitting the caller.
    if (!mine || !mapped(ace.mask)) continue;
    if (ace.type == kAceAccessDenied) return false;
    if (ace.type == kAceAccessAllowed) return true;
  }
  return false;
}

// Success means only that poll reported some event. A hang-up counts too, so it is the caller's
// read that tells data from a closed peer.
base::Status waitFd(int fd, short events, int timeoutMs) {
  struct pollfd p {
    fd, events, 0
  };
  int r = ::poll(&p, 1, timeoutMs);
  if (r < 0) return fail(base::Error::sys(errno, "poll: " + base::errnoText(errno)));
  if (r == 0) return fail(base::Error::sys(ETIMEDOUT, "i/o timeout"));
  return base::ok();
}

}  // namespace

const base::Error& errAccessDenied() {
  static const base::Error e = base::Error::sys(EACCES, "Access is denied.");
  return e;
}
const base::Error& errPipeClosed() {
  static const base::Error e("use of closed pipe listener");
  return e;
}

namespace {

// A pipe's name does not depend on how deep the platform root lies, but a Unix-domain socket's
// path holds 107 bytes at most. A path that does not fit, with room for a suffix that callers
// append to name a socket beside it (".<number>"), goes through this process's own handle on the
// pipes folder instead; every process reaches the same socket by its own handle.
constexpr size_t kPipeSuffixRoom = 21;

base::Mutex dirHandleMu;
// An open folder and its identity at the time of opening. Comparing dev and ino with a new stat
// shows whether the path still leads to the same folder.
struct dirHandle {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};
std::map<std::string, dirHandle> dirHandles GUARDED_BY(dirHandleMu);

// The handle of the folder as it is now; one of a folder since replaced is left open, as a path
// through it may still be in use.
int dirHandleOf(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return -1;
  base::mutexLock g(dirHandleMu);
  // A first use adds an entry with fd -1. If the open fails, the entry stays that way and the next
  // call tries again.
  auto& h = dirHandles[dir];
  if (h.fd >= 0 && h.dev == st.st_dev && h.ino == st.st_ino) return h.fd;
  // O_PATH gives a handle that only serves to resolve names from, so no read permission on the
  // folder is needed.
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The identity is taken from the opened handle and not from the stat above, since the folder may
  // be replaced between the two calls.
  struct stat got {};
  if (fd < 0 || ::fstat(fd, &got) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  h = dirHandle{fd, got.st_dev, got.st_ino};
  return fd;
}

}  // namespace

std::string pipeSocketPath(std::string_view name) {
  std::string dir = platformFile("pipes");
  std::string full = dir + "/" + std::string(pipeName(name));
  // With the 108 bytes of sun_path, a path of 86 bytes is used as it is (86 + 21 = 107), while one
  // of 87 goes through the handle.
  if (full.size() + kPipeSuffixRoom < sizeof(sockaddr_un::sun_path)) return full;
  int fd = dirHandleOf(dir);
  // Without a handle the full path is returned, even if it is too long. Both create and dialPipe
  // check the length before they copy it into an address.
  if (fd < 0) return full;
  return "/proc/self/fd/" + std::to_string(fd) + "/" + std::string(pipeName(name));
}

void setPeerOverride(std::optional<peerCred> cred) {
  base::mutexLock lk(overrideMu);
  peerOverride = cred;
}

pipeConn::~pipeConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Splits the duration for the kernel: 2.5 s becomes 2 seconds and 500000 microseconds. An expired
// timeout shows up as EAGAIN in recv or send, which read and writeAll turn into ETIMEDOUT.
void pipeConn::setDeadline(base::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  struct timeval tv {
    static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)
  };
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A result of 0 for a nonzero n means that the peer has closed its end. Fewer than n bytes may
// come back, since this is a stream.
base::Result<size_t> pipeConn::read(char* buf, size_t n) {
  ssize_t r;
  do r = ::recv(fd_, buf, n, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return fail(base::Error::sys(ETIMEDOUT, "i/o timeout"));
    return fail(base::Error::sys(e, "read: " + base::errnoText(e)));
  }
  return static_cast<size_t>(r);
}

base::Status pipeConn::writeAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would by default
    // end the process. The kernel may take only part of the data, so the loop goes on with the
    // rest.
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return fail(base::Error::sys(ETIMEDOUT, "i/o timeout"));
      return fail(base::Error::sys(e, "write: " + base::errnoText(e)));
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return base::ok();
}

// State shared between a thread in accept and one that calls close, hence the atomic flag. wake is
// a pipe whose only use is to end the poll in accept: close writes to wake[1], and accept watches
// wake[0].
struct pipeListener::impl {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::string path;
  securityDescriptor sd;
  std::atomic<bool> closed{false};
};

base::Result<std::unique_ptr<pipeListener>> pipeListener::create(std::string_view name, std::string_view sddl,
                                                                 size_t inBuffer, size_t outBuffer) {
  // A separator in the name would lead the socket path out of the pipes folder.
  if (pipeName(name).empty() || pipeName(name).find_first_of("\\/") != std::string_view::npos)
    return fail("CreateNamedPipe " + std::string(name) +
                ": The filename, directory name, or volume label syntax is incorrect.");
  auto sd = parseSDDL(sddl);
  if (!sd) return fail("CreateNamedPipe: security descriptor", sd.error());
  std::unique_ptr<pipeListener> l(new pipeListener());
  l->impl_ = std::make_unique<impl>();
  auto& im = *l->impl_;
  im.sd = std::move(*sd);
  // The folder of the pipes is made on first use; clients of every account reach it.
  if (auto d = platformDir("pipes", 0755); !d) return fail("CreateNamedPipe " + std::string(name), d.error());
  im.path = pipeSocketPath(name);
  if (im.path.size() >= sizeof(sockaddr_un::sun_path)) return fail("CreateNamedPipe: pipe path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::Error::sys(errno, "CreateNamedPipe: " + base::errnoText(errno)));
  // A socket left by an ended process is taken over; a live listener keeps its name.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(im.path.begin(), im.path.end(), addr.sun_path);
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) {
      ::close(fd);
      return fail(base::Error::sys(EBUSY, "CreateNamedPipe " + std::string(name) + ": All pipe instances are busy."));
    }
  }
  ::unlink(im.path.c_str());
  // Connecting needs write permission on the socket file, so mode 0666 lets every account reach
  // accept, where the descriptor decides. The chmod is needed because bind applies the umask, and
  // it comes before listen because no client can connect until then.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(im.path.c_str(), 0666) != 0 ||
      ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return fail(base::Error::sys(e, "CreateNamedPipe " + std::string(name) + ": " + base::errnoText(e)));
  }
  int bufIn = static_cast<int>(inBuffer), bufOut = static_cast<int>(outBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufIn, sizeof bufIn);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufOut, sizeof bufOut);
  if (::pipe2(im.wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return fail(base::Error::sys(errno, "CreateNamedPipe: " + base::errnoText(errno)));
  }
  // Up to here the error paths close fd themselves; from here on the destructor does.
  im.fd = fd;
  return l;
}

// The descriptors are closed here and not in close, because an accept on another thread may still
// be polling them. That accept must have returned before the listener is destroyed.
pipeListener::~pipeListener() {
  close();
  if (impl_) {
    if (impl_->fd >= 0) ::close(impl_->fd);
    for (int w : impl_->wake)
      if (w >= 0) ::close(w);
  }
}

void pipeListener::close() {
  // The exchange lets only the first call through, so a second close, or the destructor after a
  // close, does nothing here.
  if (!impl_ || impl_->closed.exchange(true)) return;
  // Nobody reads this byte back, so wake[0] stays readable and ends every accept that is waiting,
  // not just one.
  char b = 1;
  (void)!::write(impl_->wake[1], &b, 1);
  ::unlink(impl_->path.c_str());
}

base::Result<std::unique_ptr<pipeConn>> pipeListener::accept() {
  auto& im = *impl_;
  for (;;) {
    if (im.closed) return fail(errPipeClosed());
    struct pollfd p[2] = {{im.fd, POLLIN, 0}, {im.wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(base::Error::sys(errno, "ConnectNamedPipe: " + base::errnoText(errno)));
    }
    if (im.closed || (p[1].revents & POLLIN)) return fail(errPipeClosed());
    int c = ::accept4(im.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return fail(base::Error::sys(errno, "ConnectNamedPipe: " + base::errnoText(errno)));
    // SO_PEERCRED reports the ids the kernel recorded for the peer at connect time, so the client
    // does not supply them itself.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    bool known = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    {
      base::mutexLock lk(overrideMu);
      // An override also counts as known credentials, even when getsockopt failed.
      if (peerOverride) cred.uid = peerOverride->uid, cred.gid = peerOverride->gid, known = true;
    }
    auto conn = std::make_unique<pipeConn>(c);
    // Bounds the verdict write, so a client that does not read cannot hold up the loop for long.
    // The timeouts stay on the connection that is returned; a caller that needs others sets them
    // itself.
    conn->setDeadline(std::chrono::seconds(5));
    // A peer whose credentials are unknown is refused without a look at the access list.
    if (!known || !admits(im.sd, peerSids(cred.uid, cred.gid))) {
      (void)conn->writeAll(std::string_view(&kRefused, 1));
      // Leaving the iteration destroys conn, which closes the refused client's socket.
      continue;
    }
    // A client that left before its verdict is dropped, and the wait goes on for the next one.
    if (!conn->writeAll(std::string_view(&kAdmitted, 1))) continue;
    return conn;
  }
}

base::Result<std::unique_ptr<pipeConn>> dialPipe(const base::context& ctx, std::string_view name) {
  std::string open = "open " + std::string(name) + ": ";
  if (pipeName(name).empty())
    return fail(base::Error::sys(ENOENT, open + "The system cannot find the file specified."));
  std::string path = pipeSocketPath(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(open + "The filename is too long.");
  std::copy(path.begin(), path.end(), addr.sun_path);
  for (;;) {
    // The substr cuts the final ": " off the prefix, which is otherwise followed directly by a
    // message.
    if (auto e = ctx.err()) return fail(wrap(open.substr(0, open.size() - 2), *e));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(base::Error::sys(errno, open + base::errnoText(errno)));
    // conn owns the socket from here, so every return and the retry below close it. Each try
    // starts with a new socket.
    auto conn = std::make_unique<pipeConn>(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      if (e == EAGAIN) {  // every instance busy: wait for a free one while the context lasts
        if (!base::sleepCtx(ctx, std::chrono::milliseconds(20)))
          return fail(wrap(open.substr(0, open.size() - 2), *ctx.err()));
        continue;
      }
      if (e == EACCES) return fail(base::Error(open + errAccessDenied().text(), errAccessDenied()));
      // Any other failure, a refused connection to a leftover socket file included, is reported as
      // a pipe that does not exist.
      return fail(base::Error::sys(ENOENT, open + "The system cannot find the file specified."));
    }
    // The listener answers whether the descriptor admits this caller before anything else.
    int ms = 3000;
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx.clock().now()).count();
      // With 500 ms left the wait is 500, with 10 s left it is 3000, and with a deadline already
      // past it is 0, which makes poll look once without waiting.
      ms = static_cast<int>(std::clamp<long long>(left, 0, 3000));
    }
    if (!waitFd(fd, POLLIN, ms)) return fail(base::Error::sys(ETIMEDOUT, open + "All pipe instances are busy."));
    char b = kRefused;
    auto r = conn->read(&b, 1);
    // A connection that ends without a verdict byte is treated like a missing pipe, not like a
    // refusal.
    if (!r || *r != 1) return fail(base::Error::sys(ENOENT, open + "The system cannot find the file specified."));
    if (b != kAdmitted) return fail(base::Error(open + errAccessDenied().text(), errAccessDenied()));
    // No timeout has been set on this end, so a read blocks until the caller uses setDeadline.
    return conn;
  }
}

}  // namespace halvarine::platform
