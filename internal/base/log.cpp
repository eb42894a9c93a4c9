#include "internal/base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"

namespace halvarine::base {

std::string_view levelName(Level l) {
  switch (l) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

Field::Field(std::string_view k, double v) : key(k), value(goFloat(v)) {}
Field::Field(std::string_view k, duration d) : key(k), value(goDuration(d)) {}

namespace {
bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    auto [r, w] = decodeRune(v, i);
    if (w == 1 && r == 0xFFFD) return true;  // invalid UTF-8
    i += w;
    if (r == ' ' || r == '=' || r == '"') return true;
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return true;  // control characters
    if (isSpaceRune(r) || !isPrintRune(r)) return true;
  }
  return false;
}
}  // namespace

std::string logfmtValue(std::string_view v) { return needsQuotes(v) ? goQuote(v) : std::string(v); }

std::string formatLine(Time t, Level l, std::string_view msg, const std::vector<Field>& fields) {
  std::string line;
  line.reserve(64 + msg.size() + fields.size() * 16);
  line += "time=";
  line += logTime(t);
  line += " level=";
  line += levelName(l);
  line += " msg=";
  line += logfmtValue(msg);
  for (const Field& f : fields) {
    line += ' ';
    line += logfmtValue(f.key);
    line += '=';
    line += logfmtValue(f.value);
  }
  line += '\n';
  return line;
}

// ---- Logger -----------------------------------------------------------------------------------

logger::logger(clockSource& clock) : clock_(&clock) {}

void logger::addSink(std::shared_ptr<logSink> s) {
  base::mutexLock g(mu_);
  sinks_.push_back(std::move(s));
}

void logger::log(Level l, std::string_view msg, std::initializer_list<Field> fields) {
  log(l, msg, std::vector<Field>(fields));
}

// One lock over all sinks keeps the lines in the same order in every sink (the rotating file
// first, then standard error in console mode).
void logger::log(Level l, std::string_view msg, const std::vector<Field>& fields) {
  base::mutexLock g(mu_);
  if (sinks_.empty()) return;
  std::string line = formatLine(clock_->now(), l, msg, fields);
  for (auto& s : sinks_) s->writeLine(line);
}

logger& logger::discard() {
  static logger* l = new logger();  // never destroyed: loggers are used from exiting threads
  return *l;
}

// ---- rotatingFile -----------------------------------------------------------------------------

namespace {
// Writes all of bytes; answers the count written and errno of a failure (0 when none).
std::pair<size_t, int> writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    done += static_cast<size_t>(n);
  }
  return {done, 0};
}
}  // namespace

Result<std::shared_ptr<rotatingFile>> rotatingFile::open(std::string path, int64_t max, int keep) {
  int fd = sys::openAppend(path, false);
  if (fd < 0) return fail(Error::path("open", path, errno));
  struct stat st {};
  int64_t size = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return std::shared_ptr<rotatingFile>(new rotatingFile(std::move(path), max, keep, fd, size));
}

rotatingFile::~rotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> rotatingFile::Write(std::string_view bytes) {
  base::mutexLock g(mu_);
  if (fd_ < 0 && !null_) return fail(Error::sys(EBADF, "write " + path_ + ": file already closed"));
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > max_) rotate();
  if (null_) {
    size_ += static_cast<int64_t>(bytes.size());
    return bytes.size();
  }
  auto [n, err] = writeAll(fd_, bytes);
  size_ += static_cast<int64_t>(n);
  if (err != 0) return fail(Error::path("write", path_, err));
  return n;
}

void rotatingFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::remove(fmt::format("{}.{}", path_, keep_).c_str());
  for (int n = keep_ - 1; n >= 1; n--) {
    (void)sys::moveReplace(fmt::format("{}.{}", path_, n), fmt::format("{}.{}", path_, n + 1));
  }
  // A file another program holds open cannot be moved: start it anew in place instead.
  bool moved = sys::moveReplace(path_, path_ + ".1") == 0;
  fd_ = sys::openAppend(path_, !moved);
  null_ = fd_ < 0;
  size_ = 0;
}

Status rotatingFile::Close() {
  base::mutexLock g(mu_);
  if (fd_ < 0 && !null_) return fail(Error::sys(EINVAL, "invalid argument"));
  null_ = false;
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return fail(Error::path("close", path_, errno));
  return ok();
}

// ---- crash output -----------------------------------------------------------------------------

// Fatal faults (sanitizer and abort reports, std::terminate's message, a signal handler's
// stack dump) are written by the run time to descriptor 2 while the process dies, when no
// code of ours can forward them; making crash.log that descriptor is the only way to keep them.
// A service has no console, so nothing else is lost. The duplicate made by dup2 stays open for
// the life of the process, so this handle is closed at once.
void crashOutput(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kCrashLogMax) ::remove(path.c_str());
  int fd = sys::openAppend(path, false);
  if (fd < 0) return;
  sys::redirectStandardError(fd);
  ::close(fd);
}

// ---- sinks ------------------------------------------------------------------------------------

void consoleSink::writeLine(std::string_view line) { (void)writeAll(STDERR_FILENO, line); }

void captureSink::writeLine(std::string_view line) {
  {
    base::mutexLock g(mu_);
    lines_.emplace_back(line);
  }
  cv_.notify_all();
}

std::vector<std::string> captureSink::lines() {
  base::mutexLock g(mu_);
  return lines_;
}

std::vector<std::string> captureSink::grep(std::string_view needle) {
  base::mutexLock g(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

void captureSink::clear() {
  base::mutexLock g(mu_);
  lines_.clear();
}

bool captureSink::waitFor(std::string_view needle, std::chrono::milliseconds limit) {
  base::mutexLock lk(mu_);
  return cv_.wait_for(lk.native(), limit, [&]() REQUIRES(mu_) {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace halvarine::base
