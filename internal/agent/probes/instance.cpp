/*
 * Opens the binary of a running process, runs commands from it and reads a version string out of
 * it or out of a file beside it. A path is first opened and resolved through its handle, then
 * matched against the images of running processes; openInstanceBinary adds a signature check.
 * Later steps use that open file and its resolved path instead of the name the caller gave.
 * Refusals carry a reason code and a message.
 */
#include "internal/agent/probes/instance.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/platform/instance.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace {

// The unexpected value converts to each of the expected types returned here, so one helper serves
// them all.
std::unexpected<instanceRefusal> refuse(std::string reason, std::string msg) {
  return std::unexpected(instanceRefusal{std::move(reason), std::move(msg)});
}

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  // A missing variable reads as empty, because a std::string must not be built from a null
  // pointer.
  return v ? v : "";
}

// The folder of a Windows path: everything before its last separator.
std::string_view folderOf(std::string_view p) {
  // For "C:\app\x.exe" this gives "C:\app"; a name without a separator gives an empty folder.
  size_t i = p.find_last_of("\\/");
  return i == std::string_view::npos ? std::string_view() : p.substr(0, i);
}

}  // namespace

instanceOpen openRunningBinary(std::string_view path) {
  // C path calls stop at a NUL, so the file opened would differ from the path checked.
  if (path.find('\0') != std::string_view::npos) {
    return refuse("invalid_value", "process binary " + std::string(path) + ": invalid argument");
  }
  auto fd = platform::openReadShared(path);
  if (!fd) {
    if (base::isNotExist(fd.error())) {
      return refuse("not_found", "process binary " + std::string(path) + ": " + fd.error().text());
    }
    return refuse("source_unreadable",
                  "process binary " + std::string(path) + " (open with read sharing only): " + fd.error().text());
  }
  instanceBinary bin;
  bin.f = *fd;
  // Taken from the open handle, so links in the given path are already resolved when it is
  // compared with process images.
  auto fin = finalPathByHandle(bin.f);
  if (!fin) return refuse("source_unreadable", "process binary " + std::string(path) + ": " + fin.error().text());
  bin.canon = std::move(*fin);
  if (!imageOfRunningProcess(bin.canon)) {
    return refuse("precondition_missing", "no running process has " + bin.canon + " as its image");
  }
  return bin;
}

bool imageOfRunningProcess(std::string_view path) {
  auto pids = platform::processSnapshot();
  // Without a process list nothing can be confirmed, so the answer is no and the caller refuses
  // the binary.
  if (!pids) return false;
  for (int pid : *pids) {
    auto image = platform::fullProcessImageName(pid);
    // A process whose image cannot be read is skipped. Case is ignored, as Windows paths do.
    if (image && base::equalFold(*image, path)) return true;
  }
  return false;
}

base::Status verifyAuthenticode(std::string_view path, int fd) { return platform::verifyTrust(path, fd); }

instanceOpen openInstanceBinary(std::string_view path) {
  auto bin = openRunningBinary(path);
  if (!bin) return bin;
  if (auto st = verifyAuthenticode(bin->canon, bin->f); !st) {
    std::string msg = "signature of " + bin->canon + " is not trusted: " + st.error().text();
    (void)bin->Close();
    return refuse("precondition_missing", std::move(msg));
  }
  return bin;
}

base::Result<std::unique_ptr<processCommand>> instanceBinary::command(const base::context& ctx,
                                                                      std::vector<std::string> args) {
  auto host = platform::volumes().toHost(canon);
  auto cmd = newChild(ctx, host ? *host : canon, std::move(args));
  cmd->execFd = f;
  std::string root = envOf("SystemRoot");
  cmd->env = childEnv(std::vector<std::string>{"SystemRoot=" + root, "PATH=" + root + "\\System32",
                                               "TEMP=" + envOf("TEMP"), "TMP=" + envOf("TMP")});
  // The working folder is set only when SystemRoot is known and maps to a host path.
  if (!root.empty()) {
    if (auto dir = platform::volumes().toHost(root)) cmd->dir = *dir;
  }
  auto t = platform::reducedToken();
  // Without a reduced token no command is returned, so the binary is not run with the agent's full
  // rights.
  if (!t) return base::fail("no reduced token to run " + canon + " with: " + t.error().text());
  tok = *t;
  cmd->token = *t;
  return cmd;
}

base::Status instanceBinary::Close() {
  tok.reset();
  if (f < 0) return base::fail(base::Error::sys(EINVAL, "invalid argument"));
  // Cleared before closing, so a second Close reports EINVAL and cannot close a descriptor number
  // that has since been reused.
  int fd = std::exchange(f, -1);
  if (::close(fd) != 0) return base::fail(base::Error::sys(errno, "close " + canon + ": " + base::errnoText(errno)));
  return base::ok();
}

std::expected<canonicalFile, instanceRefusal> openVersionFile(std::string_view binaryPath, std::string_view name) {
  // The colon is excluded too, since it can name a drive or an alternate stream.
  bool bare = !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
  if (!bare) return refuse("invalid_value", "version file " + std::string(name) + " is not a bare file name");
  std::string folder(folderOf(binaryPath));
  auto f = openCanonical(folder + "\\" + std::string(name));
  if (!f) {
    std::string msg =
        "version file " + std::string(name) + " beside " + std::string(binaryPath) + ": " + f.error().text();
    return refuse(base::isNotExist(f.error()) ? "not_found" : "source_unreadable", std::move(msg));
  }
  // A link beside the binary may lead elsewhere: "C:\app\v.txt" resolving to "D:\x\v.txt" is
  // refused. binaryPath should already be resolved, because it is compared with a resolved path.
  if (!base::equalFold(folderOf(f->finalPath), folder)) {
    return refuse("invalid_value",
                  "version file " + std::string(name) + " resolves to " + f->finalPath + ", outside " + folder);
  }
  struct stat st {};
  if (::fstat(f->file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse("invalid_value", "version file " + f->finalPath + " is not a regular file");
  }
  return std::move(*f);
}

std::expected<instanceVersion, instanceRefusal> readInstanceVersion(const base::context& ctx, std::string_view path,
                                                                    std::string_view versionFile, const RE2& pattern) {
  (void)ctx;
  auto bin = openRunningBinary(path);
  if (!bin) return std::unexpected(bin.error());
  std::optional<canonicalFile> vf;
  // With no version file named, the binary itself is scanned.
  std::string pathRead = bin->canon;
  int fd = bin->f;
  if (!versionFile.empty()) {
    auto v = openVersionFile(bin->canon, versionFile);
    if (!v) {
      (void)bin->Close();
      return std::unexpected(v.error());
    }
    // Kept in vf because fd is only borrowed from it and must stay open until the scan ends.
    vf = std::move(*v);
    pathRead = vf->finalPath;
    fd = vf->file.fd();
  }
  auto found = scanVersionString(fd, pattern);
  vf.reset();
  (void)bin->Close();
  if (!found) return refuse("source_unreadable", "version file " + pathRead + ": " + found.error().text());
  if (!*found) return refuse("not_found", "no version string in " + pathRead);
  return instanceVersion{std::move(**found), std::move(pathRead), "", ""};
}

// Returns the first run of printable ASCII and tabs that matches, whole and not just the matched
// part. An empty optional means no match; an error means the read failed.
base::Result<std::optional<std::string>> scanVersionString(int fd, const RE2& pattern, int64_t limit) {
  std::string buf(64 * 1024, '\0');
  std::string run;
  bool overlong = false;
  auto ends = [&]() -> std::optional<std::string> {
    std::optional<std::string> hit;
    if (!overlong && run.size() >= kVersionRunShortest && RE2::PartialMatch(run, pattern)) hit = run;
    run.clear();
    overlong = false;
    return hit;
  };
  int64_t left = limit;
  // Reading at an explicit offset leaves the descriptor's own position alone.
  off_t at = 0;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::sys(errno, base::errnoText(errno)));
    if (n == 0) break;
    at += n;
    left -= n;
    for (ssize_t i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
      if (c == '\t' || (c >= 0x20 && c <= 0x7e)) {
        if (overlong) continue;
        // A run of exactly kVersionRunBytes is still tested; one byte more discards it up to the
        // next unprintable byte.
        if (run.size() == kVersionRunBytes) {
          overlong = true;
          run.clear();
          continue;
        }
        run += static_cast<char>(c);
        continue;
      }
      if (auto hit = ends()) return hit;
    }
  }
  // The last run may end at the end of the file or at the limit, with no byte to close it.
  return ends();
}

}  // namespace halvarine::agent
