#include "internal/agent/spool/bookfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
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

bookJournal::~bookJournal() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status bookJournal::openLocked() {
  if (fd_ >= 0) return base::ok();
  std::string host = hostPath(path_);
  fd_ = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return base::fail(base::Error::path("open", path_, errno));
  return base::ok();
}

base::Status bookJournal::append(std::string_view line) {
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
      ::close(fd_);
      fd_ = -1;
      torn_ = true;
      return base::fail(base::Error::path("write", path_, e));
    }
    done += static_cast<size_t>(n);
  }
  torn_ = false;
  return base::ok();
}

base::Status bookJournal::sync() {
  if (fd_ < 0) return base::ok();
  if (::fdatasync(fd_) != 0) return base::fail(base::Error::path("sync", path_, errno));
  return base::ok();
}

base::Status bookJournal::rotate() {
  std::string old = hostPath(path_ + ".old");
  // An old journal still there was not covered by a snapshot on disk: it stays, and this journal
  // goes on beside it until a snapshot covers both.
  if (::access(old.c_str(), F_OK) == 0) return base::ok();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string host = hostPath(path_);
  if (::rename(host.c_str(), old.c_str()) != 0 && errno != ENOENT)
    return base::fail(base::Error::path("rename", path_, errno));
  return base::ok();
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
