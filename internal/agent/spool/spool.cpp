#include "internal/agent/spool/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/store/crashpoint.h"

namespace halvarine::agent {

using base::Error;
using base::fail;
using base::Result;
using base::Status;
using base::Time;
namespace bj = boost::json;

namespace {

constexpr int64_t kMiB = 1'048'576;
constexpr size_t kReadBuf = 65'536;
constexpr int64_t kLineWithLF = kSpoolLineMax + 1;

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

std::string baseName(std::string_view path) {
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string kindOf(std::string_view name) { return std::string(name.substr(0, name.find('-'))); }

// The sort key of a closed segment: its id, the part after the first hyphen.
std::string segTime(std::string_view path) {
  std::string name = baseName(path);
  name.resize(name.size() - std::string_view(".jsonl").size());
  size_t h = name.find('-');
  return h == std::string::npos ? name : name.substr(h + 1);
}

std::string closedName(std::string_view openPath) {
  return std::string(openPath.substr(0, openPath.size() - 5)) + ".jsonl";
}

std::string openName(std::string_view closed) {
  return std::string(closed.substr(0, closed.size() - std::string_view(".jsonl").size())) + ".open";
}

// The segment id of a name of the spool ("<kind>-<id>.open" or ".jsonl"), 0 when it has none.
int64_t segmentID(std::string_view name) {
  size_t h = name.find('-'), dot = name.rfind('.');
  if (h == std::string_view::npos || dot == std::string_view::npos || dot <= h + 1) return 0;
  int64_t id = 0;
  for (char c : name.substr(h + 1, dot - h - 1)) {
    if (c < '0' || c > '9' || id > (INT64_MAX - 9) / 10) return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

// Renames, never over a file already at to (EEXIST).
int renameNew(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// Links, never over a file already at to (EEXIST).
int linkNew(const std::string& from, const std::string& to) {
  return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0);
}

// Writes each line and its line feed at off in as few calls as the kernel takes; 0 or the errno.
int writeLines(int fd, int64_t off, const std::string_view* lines, size_t n) {
  static constexpr char kLF = '\n';
  std::vector<iovec> iov;
  iov.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    iov.push_back({const_cast<char*>(lines[i].data()), lines[i].size()});
    iov.push_back({const_cast<char*>(&kLF), 1});
  }
  size_t at = 0;
  while (at < iov.size()) {
    ssize_t w = ::pwritev(fd, &iov[at], int(std::min<size_t>(iov.size() - at, IOV_MAX)), off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += w;
    for (auto left = size_t(w); left > 0 && at < iov.size();) {
      size_t part = std::min(left, iov[at].iov_len);
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + part;
      iov[at].iov_len -= part;
      left -= part;
      if (iov[at].iov_len == 0) at++;
    }
    while (at < iov.size() && iov[at].iov_len == 0) at++;
  }
  return 0;
}

int writeLines(int fd, int64_t off, const std::vector<std::string>& lines) {
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return writeLines(fd, off, views.data(), views.size());
}

int64_t roundUp(int64_t size, int64_t unit) { return size <= 0 ? 0 : (size + unit - 1) / unit * unit; }

bool validJSON(std::string_view text) {
  bj::parse_options po;
  po.max_depth = 10000;
  po.allow_invalid_utf8 = true;
  std::error_code ec;
  bj::monotonic_resource mr;
  bj::parser p(&mr, po);
  p.write(text.data(), text.size(), ec);
  return !ec;
}

// What openSegmentFile answers for a name that leads to anything but a regular file.
constexpr int kNotSegment = -2;

// A segment is read only as the regular file at its name: a link is not followed and a pipe or
// device is never waited on.
int openSegmentFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ELOOP ? kNotSegment : -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNotSegment;
  }
  return fd;
}

struct lineCounts {
  int64_t oversized = 0;
  int64_t oversizedBytes = 0;
};

// Reads the lines of fd through a 65,536-byte buffer. Lines longer than the bound (line feed
// included) are skipped whole and counted; the others lose their trailing CR/LF and go to step
// unless empty.
Status readLines(int fd, const std::string& path, lineCounts& c, const std::function<void(std::string_view)>& step) {
  std::string line;
  int64_t lineBytes = 0;
  bool over = false;
  auto finish = [&](bool hadLF) {
    int64_t total = lineBytes + (hadLF ? 1 : 0);
    if (over || total > kLineWithLF) {
      c.oversized++;
      c.oversizedBytes += total;
    } else {
      std::string_view v = line;
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
      if (!v.empty()) step(v);
    }
    line.clear();
    lineBytes = 0;
    over = false;
  };
  std::string buf(kReadBuf, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::path("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), size_t(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      lineBytes += int64_t(part.size());
      if (!over) {
        if (lineBytes > kLineWithLF) {
          over = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (lf == std::string_view::npos) break;
      finish(true);
      chunk.remove_prefix(lf + 1);
    }
  }
  if (lineBytes > 0) finish(false);
  return base::ok();
}

struct dirEntry {
  std::string name;
  bool isDir = false;
};

Result<std::vector<dirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(Error::path("open", dir, errno));
  std::vector<dirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(n), isDir});
  }
  ::closedir(d);
  return out;
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return base::ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::ok();
    return fail(Error::path("mkdir", dir, ENOTDIR));
  }
  size_t i = dir.find_last_of('/');
  if (i != std::string::npos && i > 0) {
    if (auto s = mkdirAll(dir.substr(0, i), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::path("mkdir", dir, errno));
  return base::ok();
}

int64_t fsBlockSize(const std::string& dir) {
  struct statvfs vs;
  if (::statvfs(dir.c_str(), &vs) != 0) return 0;
  return int64_t(vs.f_bsize);
}

Time parseTimeOrZero(const bj::value* v) {
  if (!v || !v->is_string()) return base::zeroTime();
  auto t = base::parseRFC3339(std::string_view(v->as_string()));
  return t ? *t : base::zeroTime();
}

}  // namespace

int64_t segmentCloseSize(int64_t maxB) { return std::clamp<int64_t>(maxB / 16, 65'536, 1'048'576); }

Result<std::unique_ptr<Buffer>> NewBuffer(const std::string& dir, int64_t maxMB, base::clockSource& clock) {
  std::string host = hostPath(dir);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  if (auto s = mkdirAll(host, 0700); !s) return fail(s.error());
  std::unique_ptr<Buffer> b(new Buffer(host, clock));
  int64_t bs = fsBlockSize(host);
  b->blockB_ = bs > 0 ? bs : 4096;
  {
    base::mutexLock g(b->mu_);
    b->setMaxLocked(maxMB <= 0 ? kSpoolDefaultMaxMB : maxMB);
  }
  if (auto list = listDir(host)) {
    int64_t top = 0;
    for (const auto& e : *list) {
      if (!e.isDir) top = std::max(top, segmentID(e.name));
      if (e.isDir || !endsWith(e.name, ".open")) continue;
      std::string p = host + "/" + e.name;
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        (void)::rename(p.c_str(), closedName(p).c_str());
      else
        (void)::unlink(p.c_str());
    }
    // New ids lie above those of the segments found, so their names are free (the close makes sure).
    base::mutexLock g(b->mu_);
    b->lastID_ = top;
  }
  // Whatever the spare folder holds was emptied or is on its way to be: never data.
  std::string spare = host + "/" + std::string(kSpareFolder);
  struct stat st;
  // Without the folder's handle a spare's rename could not be flushed, so no file is kept as one.
  b->dirFd_ = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (b->dirFd_ >= 0 && (::mkdir(spare.c_str(), 0700) == 0 || errno == EEXIST) && ::lstat(spare.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    b->spareDir_ = spare;
    if (auto list = listDir(spare))
      for (const auto& e : *list)
        if (!e.isDir) (void)::unlink((spare + "/" + e.name).c_str());
  }
  b->loadDrops();
  return b;
}

Buffer::~Buffer() {
  base::mutexLock g(mu_);
  for (auto& [k, s] : cur_) {
    // Lines nobody waits for any more are kept as an open segment would be.
    if (s.buffered && s.lines > 0 && openFileLocked(k, s) && writeLines(s.fd, 0, s.kept) != 0)
      (void)::unlink(s.path.c_str());
    if (s.fd >= 0) ::close(s.fd);
  }
  for (auto& sp : spares_) {
    ::close(sp.fd);
    (void)::unlink(sp.path.c_str());
  }
  if (dirFd_ >= 0) ::close(dirFd_);
}

void Buffer::setFaultsForTest(spoolFaults f) {
  base::mutexLock g(mu_);
  faults_ = std::move(f);
}

void Buffer::setMaxLocked(int64_t maxMB) {
  maxB_ = maxMB * kMiB;
  segMax_ = segmentCloseSize(maxB_);
}

void Buffer::SetMax(int64_t maxMB) {
  if (maxMB <= 0) return;
  base::mutexLock g(mu_);
  setMaxLocked(maxMB);
}

int64_t Buffer::Max() {
  base::mutexLock g(mu_);
  return maxB_ / kMiB;
}

int64_t Buffer::segMax() {
  base::mutexLock g(mu_);
  return segMax_;
}

int64_t Buffer::newIDLocked() {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count();
  // A name found at start with the largest id cannot make the next one overflow: the close never
  // renames over a name taken.
  lastID_ = now > lastID_ || lastID_ == INT64_MAX ? now : lastID_ + 1;
  return lastID_;
}

std::string Buffer::segmentNameLocked(std::string_view kind) {
  return fmt::format("{}/{}-{}.jsonl", dir_, kind, newIDLocked());
}

Status Buffer::openFileLocked(std::string_view kind, openSegment& s) {
  if (s.fd >= 0) return base::ok();  // made while its first caller waited
  for (;;) {
    std::string path = openName(s.name);
    // A spare takes the new name, never an existing one, and is emptied before it enters the
    // listing: a kill never brings its old lines back.
    bool taken = false;
    while (!spares_.empty()) {
      spareFile sp = std::move(spares_.back());
      spares_.pop_back();
      if (::ftruncate(sp.fd, 0) == 0 && renameNew(sp.path, path) == 0) {
        s.path = std::move(path);
        s.fd = sp.fd;
        return base::ok();
      }
      int e = errno;
      ::close(sp.fd);
      (void)::unlink(sp.path.c_str());
      if (e == EEXIST) {
        taken = true;
        break;
      }
    }
    if (!taken) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        s.path = std::move(path);
        s.fd = fd;
        return base::ok();
      }
      if (errno != EEXIST) return fail(Error::path("open", path, errno));
    }
    s.name = segmentNameLocked(kind);
  }
}

segmentFile::~segmentFile() {
  if (!spare_.empty()) (void)::unlink(spare_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

void Buffer::delivered(const std::string& path) {
  {
    base::mutexLock g(mu_);
    forgetKeptLocked(path);
    if (spareDir_.empty() || spares_.size() >= kSpareFiles) {
      (void)::unlink(path.c_str());
      return;
    }
  }
  deliveredFile(path, ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), {});
}

void Buffer::delivered(Segment& seg) {
  auto [fd, spare] = seg.file ? seg.file->take() : std::pair<int, std::string>(-1, {});
  seg.file.reset();
  if (fd < 0) return delivered(seg.Path);
  {
    base::mutexLock g(mu_);
    forgetKeptLocked(seg.Path);
    if (spareDir_.empty() || spares_.size() >= kSpareFiles) {
      ::close(fd);
      (void)::unlink(seg.Path.c_str());
      if (!spare.empty()) (void)::unlink(spare.c_str());
      return;
    }
  }
  deliveredFile(seg.Path, fd, std::move(spare));
}

void Buffer::deliveredFile(const std::string& path, int fd, std::string spare) {
  // Only a regular file of one name (two with its spare's) is reused: a segment linked elsewhere
  // keeps its content there.
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != (spare.empty() ? 1 : 2)) {
    if (fd >= 0) ::close(fd);
    (void)::unlink(path.c_str());
    if (!spare.empty()) (void)::unlink(spare.c_str());
    return;
  }
  // Out of the spool's listing before it is reused: from here on it is never read as a segment. A
  // file that has its spare's name already only loses its name in the spool.
  int r = 0;
  if (spare.empty()) {
    {
      base::mutexLock g(mu_);
      spare = fmt::format("{}/{}", spareDir_, ++spareID_);
    }
    r = ::rename(path.c_str(), spare.c_str());
  } else {
    r = ::unlink(path.c_str());
    if (r != 0) (void)::unlink(spare.c_str());
  }
  if (r != 0) {
    ::close(fd);
    (void)::unlink(path.c_str());
    return;
  }
  store::crashPoint("spool.spare");
  int64_t size = st.st_size;
  bool keep = size <= kSpareKeptBytes || ::ftruncate(fd, size = 0) == 0;
  if (keep) {
    base::mutexLock g(mu_);
    keep = spares_.size() < kSpareFiles;
    if (keep) spares_.push_back({spare, fd, size});
  }
  if (!keep) {
    ::close(fd);
    (void)::unlink(spare.c_str());
  }
}

size_t Buffer::spares() {
  base::mutexLock g(mu_);
  return spares_.size();
}

size_t Buffer::heldFiles() {
  base::mutexLock g(mu_);
  return held_.size();
}

int Buffer::openLines(std::string_view kind) {
  base::mutexLock g(mu_);
  auto it = cur_.find(kind);
  return it == cur_.end() ? 0 : it->second.lines;
}

Status Buffer::Append(std::string_view kind, std::string_view line) {
  base::mutexLock g(mu_);
  return appendLocked(kind, line, false);
}

Status Buffer::appendLocked(std::string_view kind, std::string_view line, bool closing) {
  auto it = cur_.find(kind);
  if (it == cur_.end()) {
    openSegment s;
    s.name = segmentNameLocked(kind);
    s.since = clock_->now();
    s.buffered = closing;
    if (!closing)
      if (auto st = openFileLocked(kind, s); !st) return st;
    it = cur_.emplace(std::string(kind), std::move(s)).first;
  }
  openSegment& s = it->second;
  // Kept only where the reader would give back the very same line.
  bool keep = closing && s.keep && !line.empty() && int64_t(line.size()) <= kSpoolLineMax && line.front() == '{' &&
              line.back() == '}' && line.find('\n') == std::string_view::npos;
  if (s.buffered && closing) {
    s.kept.emplace_back(line);
    s.keep = keep;
    s.size += int64_t(line.size()) + 1;
    s.lines++;
    if (s.size >= segMax_) return closeLocked(kind);
    return base::ok();
  }
  if (s.buffered) {
    // A line confirmed as it is written survives a kill: the lines waiting for the close go to
    // the segment's file at its open name first.
    s.buffered = false;
    auto st = openFileLocked(kind, s);
    int e = st ? writeLines(s.fd, 0, s.kept) : 0;
    if (!st || e) {
      Error err = st ? Error::path("write", s.path, e) : st.error();
      openSegment failed = std::move(s);
      cur_.erase(it);
      (void)closedSegment(kind, failed, err);
      return fail(err);
    }
    if (!s.keep) s.kept.clear();
  }
  // The line and its line feed go to the kernel in one call, so that nothing Append confirms
  // waits in a user-space buffer that a killed process would lose.
  int err = faults_.failWrite && faults_.failWrite() ? EIO : writeLines(s.fd, s.size, &line, 1);
  if (err) {
    // The segment may now end in a torn line (left out when it is read); it is closed off so
    // the lines before it are kept and the next append starts a clean segment.
    Error e = Error::path("write", s.path, err);
    (void)closeLocked(kind);
    return fail(e);
  }
  s.size += int64_t(line.size()) + 1;
  s.lines++;
  if (keep) {
    s.kept.emplace_back(line);
  } else {
    s.keep = false;
    s.kept.clear();
  }
  if (s.size >= segMax_) return closeLocked(kind);
  return base::ok();
}

Status Buffer::appendClosed(std::string_view kind, std::string_view line) {
  base::mutexLock g(mu_);
  if (auto st = appendLocked(kind, line, true); !st) return st;
  auto it = cur_.find(kind);
  // Closed already (the size bound): the state of that close is the answer.
  std::shared_ptr<closeState> mine;
  if (it != cur_.end()) mine = it->second.closed;
  // The first caller of a segment that waits for another close makes its file meanwhile: making
  // a file costs the file system far more than writing it, and the close that follows then only
  // writes, flushes and renames.
  if (mine && it->second.buffered && it->second.lines == 1 && it->second.fd < 0 && spares_.empty() &&
      closing_.contains(kind)) {
    std::string path = openName(it->second.name);
    g.unlock();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    g.lock();
    auto cur = cur_.find(kind);
    if (fd >= 0 && cur != cur_.end() && cur->second.closed == mine && cur->second.fd < 0 &&
        openName(cur->second.name) == path) {
      cur->second.fd = fd;
      cur->second.path = std::move(path);
    } else if (fd >= 0) {
      // Its close began without it.
      ::close(fd);
      (void)::unlink(path.c_str());
    }
  }
  while (mine && !mine->done) {
    auto cur = cur_.find(kind);
    // Another close of the kind is under way, or this segment was taken out of the open set by a
    // close that has not answered yet: that close wakes this caller.
    if (closing_.contains(kind) || cur == cur_.end() || cur->second.closed != mine) {
      mine->cv.wait(g.native());
      continue;
    }
    // This caller closes the segment for every line in it; lines that come meanwhile start the
    // next segment, which one of their callers closes once this close is done.
    openSegment seg = std::move(cur->second);
    cur_.erase(cur);
    closing_.emplace(kind);
    spoolFaults faults = faults_;
    int64_t onDisk = 0;
    int flushDir = -1;
    if (seg.buffered && seg.fd < 0 && !spares_.empty()) {
      spareFile sp = std::move(spares_.back());
      spares_.pop_back();
      seg.path = std::move(sp.path);
      seg.fd = sp.fd;
      onDisk = sp.size;
      flushDir = dirFd_;
    }
    g.unlock();
    std::optional<Error> err;
    while (seg.buffered && seg.fd < 0) {
      seg.path = openName(seg.name);
      seg.fd = ::open(seg.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (seg.fd >= 0) break;
      int e = errno;
      if (e != EEXIST) {
        err = Error::path("open", seg.path, e);
        seg.path.clear();
        break;
      }
      g.lock();
      seg.name = segmentNameLocked(kind);
      g.unlock();
    }
    if (!err) err = finishSegment(seg, onDisk, faults, flushDir, true);
    g.lock();
    closing_.erase(closing_.find(kind));
    (void)closedSegment(kind, seg, std::move(err));
    // The next segment's lines wait for one of their callers to close it.
    if (auto next = cur_.find(kind); next != cur_.end()) next->second.closed->cv.notify_one();
  }
  // Without a state the size bound closed the segment inside appendLocked, which answered for it.
  if (mine && mine->err) return fail(*mine->err);
  return base::ok();
}

void Buffer::recordLostLocked(std::string_view kind, const openSegment& s) {
  if (s.lines <= 0) return;
  addDropLocked(Drop{std::string(kind), s.lines, s.size, s.since, clock_->now()});
  saveDropsLocked();
}

std::optional<Error> Buffer::finishSegment(openSegment& s, int64_t onDisk, const spoolFaults& f, int flushDir,
                                           bool hold) {
  std::optional<Error> err;
  if (s.buffered && s.lines > 0) {
    // Over a spare's old lines: only a longer old content needs cutting, and a size that stays
    // leaves the flush nothing but the data to write.
    int e = f.failWrite && f.failWrite() ? EIO : writeLines(s.fd, 0, s.kept);
    if (!e && onDisk > s.size && ::ftruncate(s.fd, s.size) != 0) e = errno;
    if (e) {
      // Nothing of the segment is kept, and its callers hear so: no line of it is owed as lost.
      err = Error::path("write", s.path, e);
      s.lines = 0;
    }
  }
  if (!err && s.lines > 0) {
    // The content and the size that reads it back: the times need not be on disk.
    int r = f.fsync ? f.fsync(s.fd) : ::fdatasync(s.fd);
    if (r != 0) err = Error::path("sync", s.path, errno);
  }
  // A file held open is closed by closedSegment, after it has no more use for it.
  if (!hold || err || s.lines == 0) {
    if (s.fd >= 0 && ::close(s.fd) != 0 && !err) err = Error::path("close", s.path, errno);
    s.fd = -1;
  }
  if (err || s.lines == 0) return err;
  // A spare keeps its name in the spare folder beside the closed one (a second link, which a new
  // name never replaces either), so that its delivery only takes the closed name away.
  const bool spare = flushDir >= 0;
  int r = spare ? linkNew(s.path, s.name)
                : (f.rename ? f.rename(s.path.c_str(), s.name.c_str()) : renameNew(s.path, s.name));
  if (r != 0) return Error::path(spare ? "link" : "rename", s.path, errno);
  if (spare) s.spare = std::move(s.path);
  s.path = s.name;
  // A spare comes from the spare folder, which start-up empties: until the spool's folder is
  // flushed, a power loss could leave the segment there and lose it. A new file needs no such
  // flush: its ".open" name, which its own flush made durable, is taken back as closed at start.
  if (flushDir >= 0 && (f.fsync ? f.fsync(flushDir) : ::fsync(flushDir)) != 0)
    return Error::path("sync", s.path, errno);
  return std::nullopt;
}

Status Buffer::closedSegment(std::string_view kind, openSegment& s, std::optional<Error> err) {
  Status out = base::ok();
  // The closed name was taken after all (a segment that came from elsewhere): the next free one.
  const bool spare = !spareDir_.empty() && s.path.starts_with(spareDir_ + "/");
  while (err && err->errnum() == EEXIST && s.path != s.name) {
    s.name = fmt::format("{}/{}-{}.jsonl", dir_, kind, newIDLocked());
    err.reset();
    if ((spare ? linkNew(s.path, s.name) : renameNew(s.path, s.name)) != 0) {
      err = Error::path(spare ? "link" : "rename", s.path, errno);
    } else {
      if (spare) s.spare = s.path;
      s.path = s.name;
      if (spare && (faults_.fsync ? faults_.fsync(dirFd_) : ::fsync(dirFd_)) != 0)
        err = Error::path("sync", s.path, errno);
    }
  }
  if (err || s.lines == 0) {
    (void)::unlink(s.path.c_str());
    // Lines that were confirmed and cannot be kept are owed to the centre as a loss.
    recordLostLocked(kind, s);
    if (err) out = fail(*err);
  } else if (s.keep && !s.kept.empty()) {
    // The sender takes the oldest segments first: while the memory is full, the newer ones wait
    // on disk, to be read as before.
    int64_t bytes = 0;
    for (const auto& l : s.kept) bytes += int64_t(l.size());
    if (recentBytes_ + bytes <= kSpoolKeptBytes) {
      recentBytes_ += bytes;
      recent_[s.name] = std::move(s.kept);
      if (s.fd >= 0 && held_.size() < kSpareFiles)
        held_[s.name] = std::make_shared<segmentFile>(std::exchange(s.fd, -1), std::exchange(s.spare, {}));
    }
  }
  // Not held: the spare's name goes at once, and the file is a segment of one name as any other.
  if (!s.spare.empty()) (void)::unlink(std::exchange(s.spare, {}).c_str());
  if (s.fd >= 0) ::close(std::exchange(s.fd, -1));
  s.closed->err = err;
  s.closed->done = true;
  s.closed->cv.notify_all();
  if (!err && s.lines > 0) {
    knownClosedLocked(s.name);
    closes_.fetch_add(1);
    if (auto w = closeWake_.load()) w->notify();
    if (auto c = closeCall_.load()) (*c)();
  }
  return out;
}

Status Buffer::closeSegment(std::string_view kind, openSegment& s) {
  if (s.buffered && s.lines > 0)
    if (auto st = openFileLocked(kind, s); !st) return closedSegment(kind, s, st.error());
  auto err = finishSegment(s, 0, faults_, -1);
  return closedSegment(kind, s, std::move(err));
}

void Buffer::forgetKeptLocked(const std::string& path) {
  knownGoneLocked(path);
  held_.erase(path);
  auto it = recent_.find(path);
  if (it == recent_.end()) return;
  for (const auto& l : it->second) recentBytes_ -= int64_t(l.size());
  recent_.erase(it);
}

Status Buffer::closeLocked(std::string_view kind) {
  auto it = cur_.find(kind);
  if (it == cur_.end()) return base::ok();
  openSegment s = std::move(it->second);
  std::string k = it->first;
  cur_.erase(it);
  return closeSegment(k, s);
}

Status Buffer::CloseKind(std::string_view kind) {
  base::mutexLock g(mu_);
  return closeLocked(kind);
}

void Buffer::Flush(base::duration age) {
  base::mutexLock g(mu_);
  Time now = clock_->now();
  std::vector<std::string> due;
  for (const auto& [k, s] : cur_)
    if (s.lines > 0 && now - s.since >= age) due.push_back(k);
  for (const auto& k : due) (void)closeLocked(k);
}

void Buffer::knownClosedLocked(const std::string& path) {
  known_.emplace(segTime(path), path);
  if (listings_ > 0) knownDuringListing_.emplace_back(true, path);
}

void Buffer::knownGoneLocked(const std::string& path) {
  known_.erase({segTime(path), path});
  if (listings_ > 0) knownDuringListing_.emplace_back(false, path);
}

Result<std::vector<std::string>> Buffer::closedSegments() {
  {
    base::mutexLock g(mu_);
    listings_++;
  }
  auto list = listDir(dir_);
  if (!list) {
    base::mutexLock g(mu_);
    if (--listings_ == 0) knownDuringListing_.clear();
    return fail(list.error());
  }
  // Each name's sort key is taken once: the sender lists the spool every few messages.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(list->size());
  for (const auto& e : *list)
    if (!e.isDir && endsWith(e.name, ".jsonl")) {
      std::string p = dir_ + "/" + e.name;
      std::string key = segTime(p);
      keyed.emplace_back(std::move(key), std::move(p));
    }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  {
    base::mutexLock g(mu_);
    known_ = std::set<std::pair<std::string, std::string>>(keyed.begin(), keyed.end());
    for (const auto& [closed, p] : knownDuringListing_) {
      if (closed)
        known_.emplace(segTime(p), p);
      else
        known_.erase({segTime(p), p});
    }
    knownListed_ = true;
    if (--listings_ == 0) knownDuringListing_.clear();
  }
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

Time Buffer::fileTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::zeroTime();
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

Result<std::optional<Segment>> Buffer::readSegment(const std::string& path) {
  {
    base::mutexLock g(mu_);
    if (auto it = recent_.find(path); it != recent_.end()) {
      Segment seg;
      seg.Path = path;
      seg.Kind = kindOf(baseName(path));
      seg.Lines = std::move(it->second);
      recent_.erase(it);
      if (auto h = held_.find(path); h != held_.end()) {
        seg.file = std::move(h->second);
        held_.erase(h);
      }
      for (const auto& l : seg.Lines) recentBytes_ -= int64_t(l.size());
      return std::optional<Segment>(std::move(seg));
    }
  }
  int fd = openSegmentFile(path);
  if (fd == kNotSegment) {
    discardNotSegment(path);
    return std::optional<Segment>();
  }
  if (fd < 0) {
    int e = errno;
    // Known no longer: the next listing finds it again if it is there after all.
    base::mutexLock g(mu_);
    knownGoneLocked(path);
    return fail(Error::path("open", path, e));
  }
  Segment seg;
  seg.Path = path;
  seg.Kind = kindOf(baseName(path));
  lineCounts c;
  int64_t invalid = 0;
  Status st = readLines(fd, path, c, [&](std::string_view l) {
    std::string_view t = base::trimSpace(l);
    if (t.empty()) return;
    if (!validJSON(t)) {
      invalid++;
      return;
    }
    seg.Lines.emplace_back(t);
  });
  ::close(fd);
  if (!st) return fail(st.error());
  if (c.oversized + invalid > 0) {
    Time mt = fileTime(path);
    if (base::isZero(mt)) mt = clock_->now();
    base::mutexLock g(mu_);
    dropped_ += c.oversized + invalid;
    if (c.oversized > 0) {
      addDropLocked(Drop{seg.Kind, c.oversized, c.oversizedBytes, mt, mt});
      saveDropsLocked();
    }
  }
  seg.Skipped = int(c.oversized + invalid);
  if (seg.Lines.empty()) {
    (void)::unlink(path.c_str());
    base::mutexLock g(mu_);
    knownGoneLocked(path);
    return std::optional<Segment>();
  }
  return std::optional<Segment>(std::move(seg));
}

void Buffer::takeSegments(nextResult& out, int n, int64_t budget, const pathSet* inFlight,
                          const std::function<std::vector<std::string>()>& more) {
  int64_t taken = 0;
  for (;;) {
    std::vector<std::string> list = more();
    if (list.empty()) return;
    for (const auto& p : list) {
      if (inFlight && inFlight->contains(p)) continue;
      if (int(out.segs.size()) >= n) {
        out.left = true;
        return;
      }
      auto seg = readSegment(p);
      if (!seg) {
        out.err = seg.error();
        return;
      }
      if (!*seg) continue;
      int64_t size = 0;
      for (const auto& l : (*seg)->Lines) size += int64_t(l.size());
      if (!out.segs.empty() && budget > 0 && taken + size > budget) {
        out.left = true;
        // Read and not taken: its lines are read from the file again next time.
        return;
      }
      taken += size;
      out.segs.push_back(std::move(**seg));
    }
  }
}

nextResult Buffer::NextN(int n, int64_t budget, const pathSet* inFlight) {
  nextResult out;
  auto list = closedSegments();
  if (!list) {
    out.err = list.error();
    return out;
  }
  bool given = false;
  takeSegments(out, n, budget, inFlight, [&] {
    if (given) return std::vector<std::string>();
    given = true;
    return std::move(*list);
  });
  return out;
}

nextResult Buffer::nextKnown(int n, int64_t budget, const pathSet* inFlight) {
  {
    base::mutexLock g(mu_);
    if (!knownListed_) {
      g.unlock();
      return NextN(n, budget, inFlight);
    }
  }
  nextResult out;
  // The known segments after `last`, a few more than are wanted at a time (some are in flight,
  // some keep no line), taken under the lock and read without it.
  std::optional<std::pair<std::string, std::string>> last;
  takeSegments(out, n, budget, inFlight, [&] {
    std::vector<std::string> list;
    size_t want = size_t(n - int(out.segs.size())) + 1;
    base::mutexLock g(mu_);
    auto it = last ? known_.upper_bound(*last) : known_.begin();
    for (; it != known_.end() && list.size() < want; ++it) {
      last = *it;
      if (inFlight && inFlight->contains(it->second)) continue;
      list.push_back(it->second);
    }
    return list;
  });
  return out;
}

int64_t Buffer::diskBytes() {
  int64_t unit;
  {
    base::mutexLock g(mu_);
    unit = blockB_;
  }
  int64_t total = 0;
  auto list = listDir(dir_);
  if (!list) return 0;
  for (const auto& e : *list) {
    if (e.isDir || e.name == kLedgerName || e.name == kLedgerTmpName) continue;
    struct stat st;
    if (::lstat((dir_ + "/" + e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total += roundUp(st.st_size, unit);
  }
  return total;
}

std::vector<Drop> Buffer::segmentLoss(const std::string& path, std::string_view kind) {
  int fd = openSegmentFile(path);
  if (fd < 0) return {};
  Drop own{std::string(kind)};
  std::vector<Drop> carried;
  lineCounts c;
  auto ownLine = [&](std::string_view t) {
    own.Lines++;
    own.Bytes += int64_t(t.size()) + 1;
  };
  (void)readLines(fd, path, c, [&](std::string_view l) {
    std::string_view t = base::trimSpace(l);
    if (t.empty()) return;
    std::error_code ec;
    bj::parse_options po;
    po.max_depth = 10000;
    po.allow_invalid_utf8 = true;
    bj::value v = bj::parse(bj::string_view(t.data(), t.size()), ec, {}, po);
    if (ec || !v.is_object()) return ownLine(t);
    const bj::object& o = v.as_object();
    auto str = [](const bj::object& obj, std::string_view k, bool& bad) -> std::string {
      auto* m = obj.if_contains(k);
      if (!m || m->is_null()) return {};
      if (!m->is_string()) {
        bad = true;
        return {};
      }
      return std::string(m->as_string());
    };
    auto obj = [](const bj::object& parent, std::string_view k, bool& bad) -> const bj::object* {
      auto* m = parent.if_contains(k);
      if (!m || m->is_null()) return nullptr;
      if (!m->is_object()) {
        bad = true;
        return nullptr;
      }
      return &m->as_object();
    };
    auto integer = [](const bj::object* parent, std::string_view k, bool& bad) -> int64_t {
      if (!parent) return 0;
      auto* m = parent->if_contains(k);
      if (!m || m->is_null()) return 0;
      if (m->is_int64()) return m->as_int64();
      if (m->is_uint64() && m->as_uint64() <= uint64_t(INT64_MAX)) return int64_t(m->as_uint64());
      bad = true;
      return 0;
    };
    bool bad = false;
    const bj::object* source = obj(o, "source", bad);
    const bj::object* window = obj(o, "window", bad);
    const bj::object* data = obj(o, "data", bad);
    std::string sourceKind = source ? str(*source, "kind", bad) : "";
    std::string reason = str(o, "reason_code", bad);
    std::string logType = data ? str(*data, "log_type", bad) : "";
    int64_t dl = integer(data, "dropped_lines", bad), db = integer(data, "dropped_bytes", bad);
    std::string eventTime = str(o, "event_time", bad);
    int64_t unixTime = integer(&o, "unixTime", bad);
    std::string wf = window ? str(*window, "from", bad) : "", wt = window ? str(*window, "to", bad) : "";
    if (bad) return ownLine(t);
    if (sourceKind == "queue" && reason == "queue_loss" && !logType.empty()) {
      auto rt = [](const std::string& s) {
        if (s.empty()) return base::zeroTime();
        auto r = base::parseRFC3339(s);
        return r ? *r : base::zeroTime();
      };
      carried.push_back(Drop{logType, dl, db, rt(wf), rt(wt)});
      return;
    }
    ownLine(t);
    Time lt = base::zeroTime();
    if (o.if_contains("event_time") && !o.at("event_time").is_null()) {
      lt = parseTimeOrZero(o.if_contains("event_time"));
    } else if (unixTime >= 1) {
      lt = base::fromUnix(unixTime);
    }
    if (!base::isZero(lt)) {
      if (base::isZero(own.From) || lt < own.From) own.From = lt;
      if (base::isZero(own.To) || lt > own.To) own.To = lt;
    }
  });
  ::close(fd);
  own.Lines += c.oversized;
  own.Bytes += c.oversizedBytes;
  if (own.Lines > 0) {
    if (base::isZero(own.From)) own.From = own.To = fileTime(path);
    carried.push_back(own);
  }
  return carried;
}

void Buffer::Enforce(const pathSet* inFlight) {
  int64_t total = diskBytes();
  int64_t maxB, unit;
  {
    base::mutexLock g(mu_);
    maxB = maxB_;
    unit = blockB_;
  }
  if (total <= maxB) return;
  auto listed = closedSegments();
  std::vector<std::string> list = listed ? std::move(*listed) : std::vector<std::string>{};
  for (std::string_view kind : {kKindObs, kKindTask}) {
    std::string prefix = std::string(kind) + "-";
    for (const auto& p : list) {
      if (total <= maxB) break;
      if (!baseName(p).starts_with(prefix)) continue;
      if (inFlight && inFlight->contains(p)) continue;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode)) {
        discardNotSegment(p);
        continue;
      }
      auto loss = segmentLoss(p, kind);
      // The loss is on disk before the lines are gone: a crash between the two counts them twice
      // (once in the ledger, once when the segment is sent), never not at all.
      {
        base::mutexLock g(mu_);
        dropped_++;
        for (const auto& d : loss) addDropLocked(d);
        saveDropsLocked();
      }
      {
        base::mutexLock g(mu_);
        if (faults_.unlink) {
          (void)faults_.unlink(p.c_str());
        } else {
          (void)::unlink(p.c_str());
        }
        forgetKeptLocked(p);
      }
      store::crashPoint("spool.trim");
      total -= roundUp(st.st_size, unit);
    }
  }
}

void Buffer::discardNotSegment(const std::string& path) {
  // Whatever it leads to is not ours to read or send: the name goes, and it counts as lost.
  (void)::unlink(path.c_str());
  base::mutexLock g(mu_);
  knownGoneLocked(path);
  dropped_++;
  notSegments_++;
}

int64_t Buffer::notSegments() {
  base::mutexLock g(mu_);
  return notSegments_;
}

void Buffer::putBackDrops(const std::vector<Drop>& drops) {
  if (drops.empty()) return;
  base::mutexLock g(mu_);
  for (const auto& d : drops) addDropLocked(d);
  saveDropsLocked();
}

void Buffer::addDropLocked(const Drop& d) {
  auto it = drops_.find(d.Kind);
  if (it == drops_.end()) {
    drops_.emplace(d.Kind, d);
    return;
  }
  Drop& e = it->second;
  e.Lines += d.Lines;
  e.Bytes += d.Bytes;
  if (!base::isZero(d.From) && (base::isZero(e.From) || e.From >= d.From)) e.From = d.From;
  if (d.To > e.To) e.To = d.To;
}

std::string encodeDrops(const std::vector<Drop>& drops) {
  std::vector<Drop> sorted = drops;
  std::sort(sorted.begin(), sorted.end(), [](const Drop& a, const Drop& b) { return a.Kind < b.Kind; });
  bj::array arr;
  for (const auto& d : sorted) {
    bj::object o;
    o.emplace("Kind", d.Kind);
    o.emplace("Lines", d.Lines);
    o.emplace("Bytes", d.Bytes);
    o.emplace("From", base::rfc3339(d.From, true, 9));
    o.emplace("To", base::rfc3339(d.To, true, 9));
    arr.push_back(std::move(o));
  }
  return bj::serialize(arr);
}

std::vector<Drop> decodeDrops(std::string_view text) {
  std::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_array()) return {};
  std::vector<Drop> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) return {};
    const auto& o = e.as_object();
    Drop d;
    auto* k = o.if_contains("Kind");
    auto* l = o.if_contains("Lines");
    auto* b = o.if_contains("Bytes");
    if ((k && !k->is_null() && !k->is_string()) || (l && !l->is_null() && !l->is_int64()) ||
        (b && !b->is_null() && !b->is_int64()))
      return {};
    for (const char* tn : {"From", "To"}) {
      auto* t = o.if_contains(tn);
      if (!t || t->is_null()) continue;
      if (!t->is_string()) return {};
      auto r = base::parseRFC3339(std::string_view(t->as_string()));
      if (!r) return {};
      (std::string_view(tn) == "From" ? d.From : d.To) = *r;
    }
    if (k && k->is_string()) d.Kind = std::string(k->as_string());
    if (l && l->is_int64()) d.Lines = l->as_int64();
    if (b && b->is_int64()) d.Bytes = b->as_int64();
    out.push_back(std::move(d));
  }
  return out;
}

void Buffer::saveDropsLocked() {
  std::string path = dir_ + "/" + std::string(kLedgerName);
  if (drops_.empty()) {
    (void)::unlink(path.c_str());
    return;
  }
  std::vector<Drop> all;
  for (const auto& [k, d] : drops_) all.push_back(d);
  // dir_ is the host folder already: the ledger is written and read there, not mapped again.
  (void)base::writeDurable(path, encodeDrops(all), base::writeMode::flushedMove, 0600);
}

void Buffer::loadDrops() {
  std::string path = dir_ + "/" + std::string(kLedgerName);
  auto data = base::readBounded(path, 64 << 20);
  base::mutexLock g(mu_);
  if (!data) {
    if (!base::isNotExist(data.error()))
      ledgerProblem_ = "the loss ledger cannot be read (" + data.error().text() + "); earlier losses are not reported";
    return;
  }
  auto drops = decodeDrops(*data);
  if (drops.empty() && !base::trimSpace(*data).empty() && base::trimSpace(*data) != "[]")
    ledgerProblem_ = "the loss ledger is damaged and was replaced; losses recorded before this start are not reported";
  for (const auto& d : drops)
    if (!d.Kind.empty() && (d.Lines > 0 || d.Bytes > 0)) addDropLocked(d);
}

std::string Buffer::ledgerProblem() {
  base::mutexLock g(mu_);
  return ledgerProblem_;
}

std::vector<Drop> Buffer::TakeDrops() {
  base::mutexLock g(mu_);
  std::vector<Drop> out;
  for (auto& [k, d] : drops_) out.push_back(std::move(d));
  bool had = !drops_.empty();
  drops_.clear();
  if (had) saveDropsLocked();
  return out;
}

spoolStats Buffer::Stats() {
  spoolStats s;
  if (auto list = listDir(dir_)) {
    for (const auto& e : *list) {
      if (e.isDir || e.name == kLedgerName || e.name == kLedgerTmpName) continue;
      struct stat st;
      if (::lstat((dir_ + "/" + e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      s.bytes += st.st_size;
      if (endsWith(e.name, ".jsonl")) s.segments++;
    }
  }
  base::mutexLock g(mu_);
  s.dropped = dropped_;
  return s;
}

}  // namespace halvarine::agent
