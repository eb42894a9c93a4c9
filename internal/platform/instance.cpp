#include "internal/platform/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace {

base::Mutex seamMu;
std::optional<base::Error> trustFailure GUARDED_BY(seamMu);
std::optional<base::Error> tokenFailure GUARDED_BY(seamMu);

// The texts FormatMessage gives for the codes callers meet.
constexpr const char* kFileNotFound = "The system cannot find the file specified.";
constexpr const char* kPathNotFound = "The system cannot find the path specified.";
constexpr const char* kSharingViolation =
    "The process cannot access the file because it is being used by another process.";
constexpr const char* kAccessDenied = "Access is denied.";
constexpr const char* kNoSignature = "No signature was present in the subject.";

base::Error openError(int e, const std::string& host) {
  if (e == ENOENT) {
    // A missing folder on the way is the path, a missing last element the file.
    std::string parent = host.substr(0, host.find_last_of('/'));
    struct stat st {};
    bool folder = !parent.empty() && ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return base::Error::sys(ENOENT, folder ? kFileNotFound : kPathNotFound);
  }
  if (e == ENOTDIR) return base::Error::sys(ENOENT, kPathNotFound);
  if (e == EACCES || e == EPERM) return base::Error::sys(e, kAccessDenied);
  if (e == EAGAIN || e == EBUSY || e == ETXTBSY) return base::Error::sys(EBUSY, kSharingViolation);
  return base::Error::sys(e, base::errnoText(e));
}

// The SHA-256 of what the descriptor holds, read from its start; empty when it cannot be read.
std::string digestOf(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return "";
  std::string buf(1 << 16, '\0');
  off_t at = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n)) != 1) return "";
    at += n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) return "";
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::set<std::string> trustedDigests() {
  std::set<std::string> out;
  std::ifstream f(platformFile("trusted"));
  std::string line;
  while (std::getline(f, line)) {
    auto t = base::trimSpace(line);
    if (!t.empty() && t[0] != '#') out.insert(base::asciiLower(t));
  }
  return out;
}

}  // namespace

base::Result<std::vector<int>> processSnapshot() {
  DIR* d = ::opendir("/proc");
  if (!d) return base::fail(base::Error::sys(errno, "CreateToolhelp32Snapshot: " + base::errnoText(errno)));
  std::vector<int> pids;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return pids;
}

base::Result<std::string> fullProcessImageName(int pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return base::fail(base::Error::sys(errno, kAccessDenied));
  if (static_cast<size_t>(n) >= buf.size()) return base::fail("The data area passed to a system call is too small.");
  buf.resize(static_cast<size_t>(n));
  // An image whose file was replaced or removed has no name any more.
  if (buf.ends_with(" (deleted)")) return base::fail(kFileNotFound);
  auto win = volumes().toWindows(buf);
  if (!win) return base::fail(kPathNotFound);
  return *win;
}

base::Result<int> openReadShared(std::string_view winPath) {
  auto host = volumes().toHost(winPath);
  if (!host) return base::fail(base::Error::sys(ENOENT, kPathNotFound));
  int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::fail(openError(errno, *host));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(base::Error::sys(EACCES, kAccessDenied));
  }
  // The lease is what FILE_SHARE_READ without FILE_SHARE_WRITE promises: refused while a writer
  // holds the file, and while it stands a writer's open waits. No owner is named, so a breaking
  // writer sends the agent no signal.
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(openError(e == EAGAIN ? EBUSY : e, *host));
  }
  (void)::fcntl(fd, F_SETOWN, 0);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

base::Status verifyTrust(std::string_view winPath, int fd) {
  (void)winPath;
  {
    base::mutexLock g(seamMu);
    if (trustFailure) return base::fail(*trustFailure);
  }
  std::string d = digestOf(fd);
  if (d.empty() || !trustedDigests().contains(d)) return base::fail(kNoSignature);
  return base::ok();
}

void setTrustFailureForTest(std::optional<base::Error> e) {
  base::mutexLock g(seamMu);
  trustFailure = std::move(e);
}

base::Result<restrictedToken> reducedToken() {
  {
    base::mutexLock g(seamMu);
    if (tokenFailure) return base::fail(*tokenFailure);
  }
  // LocalSystem's children run as nobody; an unprivileged agent's keep its own identity, which
  // holds no privileges to drop.
  if (::geteuid() != 0) return restrictedToken{::geteuid(), ::getegid()};
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(4096, '\0');
  if (::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return restrictedToken{65534, 65534};
  }
  return restrictedToken{found->pw_uid, found->pw_gid};
}

void setReducedTokenFailureForTest(std::optional<base::Error> e) {
  base::mutexLock g(seamMu);
  tokenFailure = std::move(e);
}

}  // namespace halvarine::platform
