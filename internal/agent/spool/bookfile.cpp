#include "internal/agent/spool/bookfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/json.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

namespace {

// The longest journal line read; a longer one is not a line this agent wrote and is left out.
constexpr size_t kJournalLineMax = 64 * 1024;

// Calls fn with each piece of the file at the agent's path, in order; false when it cannot be
// opened or read (a missing file included).
bool eachPiece(const std::string& path, const std::function<void(std::string_view)>& fn) {
  auto f = openCanonical(path);
  if (!f) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f->file.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    fn(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace

std::string setBookAside(base::logger& log, const std::string& path, const std::string& why) {
  std::string aside = path + ".broken";
  auto r = platform::renamePath(path, aside);
  if (!r) aside.clear();
  log.warn("book unreadable; set aside and started empty", {{"file", path}, {"aside", aside}, {"err", why}});
  return aside;
}

bookRead readBook(base::logger& log, const std::string& path) {
  bookRead out;
  auto text = readRegular(path, kBookMaxBytes + 1);
  auto aside = [&](const std::string& why) {
    out.setAside = true;
    out.aside = setBookAside(log, path, why);
    return std::move(out);
  };
  if (!text) {
    if (base::isNotExist(text.error())) return out;
    return aside(text.error().text());
  }
  if (static_cast<int64_t>(text->size()) > kBookMaxBytes) {
    text->clear();
    text->shrink_to_fit();
    return aside("larger than 64 MiB");
  }
  auto v = base::json::parse(*text);
  if (!v) return aside(v.error().text());
  out.value = std::move(*v);
  return out;
}

int64_t largestNumberIn(const std::string& path) {
  int64_t best = 0, cur = 0;
  bool in = false;
  auto end = [&] {
    if (in && cur > best) best = cur;
    in = false;
    cur = 0;
  };
  (void)eachPiece(path, [&](std::string_view piece) {
    for (char c : piece) {
      if (c < '0' || c > '9') {
        end();
        continue;
      }
      in = true;
      int d = c - '0';
      cur = cur > (INT64_MAX - d) / 10 ? INT64_MAX : cur * 10 + d;
    }
  });
  end();
  return best;
}

void bookWrites::note(const std::string& file, const base::Status& st) {
  if (!st) failures_.fetch_add(1);
  base::mutexLock g(mu_);
  bool& failing = failing_[file];
  if (!st && !failing) {
    log_.warn("book not written; it is kept in memory and written again at its next change",
              {{"file", file}, {"err", st.error()}});
  } else if (st && failing) {
    log_.info("book written again", {{"file", file}});
  }
  failing = !st;
}

std::string numberLine(const std::string& key, int64_t n) {
  jsonWriter w;
  w.keepNul = true;
  w.open('{');
  w.key("k");
  w.text(key);
  w.key("n");
  w.integer(n);
  w.close('}');
  return std::move(w.out);
}

bool readNumberLine(std::string_view line, std::string& key, int64_t& n) {
  key.clear();
  n = 0;
  auto st = base::json::binder().str("k", key).integer("n", n).decode(line, base::json::parseMode::lenient);
  return st && !key.empty();
}

bookJournal::~bookJournal() {
  base::mutexLock g(mu_);
  if (fd_ >= 0) ::close(fd_);
}

base::Status bookJournal::openLocked() {
  if (fd_ >= 0) return base::ok();
  std::string host = hostPath(path_);
  fd_ = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return base::fail(base::Error::path("open", path_, errno));
  return base::ok();
}

void bookJournal::closeLocked() {
  if (fd_ < 0) return;
  // What the file holds goes to disk before it is let go: a flush running on its own handle
  // covers it too, and one that comes later has no handle to it.
  if (synced_ < appended_ && ::fdatasync(fd_) == 0) synced_ = appended_;
  ::close(fd_);
  fd_ = -1;
}

base::Status bookJournal::append(std::string_view line) {
  base::mutexLock g(mu_);
  if (auto st = openLocked(); !st) return st;
  // After a torn line the next one starts on a line of its own.
  std::string l = torn_ ? "\n" : "";
  l += line;
  l += '\n';
  size_t done = 0;
  while (done < l.size()) {
    ssize_t n = ::write(fd_, l.data() + done, l.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      // A line written in part is torn: the journal goes on in a fresh file descriptor, the next
      // line ends the torn piece, and the reader leaves it out as a line that does not parse.
      closeLocked();
      torn_ = true;
      return base::fail(base::Error::path("write", path_, e));
    }
    done += static_cast<size_t>(n);
  }
  torn_ = false;
  appended_++;
  return base::ok();
}

uint64_t bookJournal::lines() {
  base::mutexLock g(mu_);
  return appended_;
}

base::Status bookJournal::sync() { return sync(lines()); }

base::Status bookJournal::sync(uint64_t through) {
  base::mutexLock g(mu_);
  uint64_t want = std::min(through, appended_);
  while (synced_ < want) {
    if (syncing_) {
      cv_.wait(g.native());
      continue;
    }
    // This caller flushes for everyone: all lines written so far, on a handle of its own, so
    // that appends go on meanwhile.
    uint64_t target = appended_;
    int fd = fd_ >= 0 ? ::dup(fd_) : -1;
    if (fd < 0) {
      if (fd_ < 0) {
        synced_ = std::max(synced_, target);  // closed, and flushed as it closed
        continue;
      }
      return base::fail(base::Error::path("sync", path_, errno));
    }
    syncing_ = true;
    g.unlock();
    int r = ::fdatasync(fd);
    int e = errno;
    ::close(fd);
    g.lock();
    syncing_ = false;
    cv_.notify_all();
    if (r != 0) return base::fail(base::Error::path("sync", path_, e));
    synced_ = std::max(synced_, target);
  }
  return base::ok();
}

base::Status bookJournal::rotate() {
  base::mutexLock g(mu_);
  std::string old = hostPath(path_ + ".old");
  // An old journal still there was not covered by a snapshot on disk: it stays, and this journal
  // goes on beside it until a snapshot covers both.
  if (::access(old.c_str(), F_OK) == 0) return base::ok();
  closeLocked();
  std::string host = hostPath(path_);
  if (::rename(host.c_str(), old.c_str()) != 0 && errno != ENOENT)
    return base::fail(base::Error::path("rename", path_, errno));
  return base::ok();
}

void bookJournal::clear() {
  base::mutexLock g(mu_);
  synced_ = appended_;  // the snapshot holds it all: no flush needed
  closeLocked();
  torn_ = false;
  (void)::unlink(hostPath(path_).c_str());
  (void)::unlink(hostPath(path_ + ".old").c_str());
}

void bookJournal::dropOld() { (void)::unlink(hostPath(path_ + ".old").c_str()); }

void bookJournal::replay(const std::function<void(std::string_view)>& fn) const {
  for (const std::string& p : {path_ + ".old", path_}) {
    std::string line;
    bool tooLong = false;
    (void)eachPiece(p, [&](std::string_view piece) {
      for (;;) {
        size_t nl = piece.find('\n');
        std::string_view head = piece.substr(0, nl);
        if (!tooLong && line.size() + head.size() <= kJournalLineMax)
          line.append(head);
        else
          tooLong = true;
        if (nl == std::string_view::npos) return;
        if (!tooLong) fn(line);
        line.clear();
        tooLong = false;
        piece.remove_prefix(nl + 1);
      }
    });
    // What follows the last line feed is a line torn by a kill: it is left out.
  }
}

}  // namespace halvarine::agent
