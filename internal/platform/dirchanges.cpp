/*
 * Watches a folder, and on request its whole subtree, through inotify and reports changes as
 * packed Windows notify records. read only registers a request; wait and result then poll, moving
 * kernel events into a queue until there is a record, an overflow or a cancel. result ends the
 * request, and changes that arrive between requests are kept for the next one. An eventfd wakes
 * the poll for timers, cancellation and the end of the context. Another opener can be installed in
 * place of the inotify one.
 */
#include "internal/platform/dirchanges.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"

namespace halvarine::platform {

const base::Error& errNotifyEnumDir() {
  static const base::Error e(
      "The notify request is being completed and the information is not being returned in the caller's buffer. The "
      "caller now needs to enumerate the files to find the changes.");
  return e;
}

const base::Error& errOperationAborted() {
  static const base::Error e(
      "The I/O operation has been aborted because of either a thread exit or an application "
      "request.");
  return e;
}

// Each record is three 32-bit fields (offset to the next record, action, name length in bytes) and
// the UTF-16 name, low byte first, padded to a multiple of four. "a.txt" takes 12 + 10 = 22 bytes,
// padded to 24, while its length field stays 10. The last record keeps the offset 0, which ends
// the chain.
std::string notifyRecords(const std::vector<std::pair<uint32_t, std::string>>& records) {
  std::string out;
  size_t prev = std::string::npos;
  for (const auto& [action, name] : records) {
    std::u16string wide = base::toUTF16(name);
    size_t at = out.size();
    // The distance is known only once the next record starts, so it is written back into the one
    // before.
    if (prev != std::string::npos) {
      uint32_t next = uint32_t(at - prev);
      std::memcpy(out.data() + prev, &next, 4);
    }
    uint32_t zero = 0, len = uint32_t(wide.size() * 2);
    out.append(reinterpret_cast<const char*>(&zero), 4);
    out.append(reinterpret_cast<const char*>(&action), 4);
    out.append(reinterpret_cast<const char*>(&len), 4);
    for (char16_t c : wide) {
      out.push_back(char(c & 0xFF));
      out.push_back(char(c >> 8));
    }
    while (out.size() % 4 != 0) out.push_back('\0');
    prev = at;
  }
  return out;
}

namespace {

// IN_ONLYDIR makes adding a watch fail if the path is no longer a folder, and IN_EXCL_UNLINK stops
// events for files that were unlinked but are still open.
constexpr uint32_t kInotifyMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_EXCL_UNLINK | IN_ONLYDIR;

// An eventfd that outlives every timer callback that may still write to it.
struct wakeFd {
  // Non-blocking, so that drain ends when the counter is empty and does not hang.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~wakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void post() const {
    // Posts add up in the eventfd's counter, so several of them before a drain make one wakeup.
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void drain() const {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
  }
};

// The action code of an inotify event, 0 for none, and the filter bits a Windows watch needs to
// report it.
std::pair<uint32_t, uint32_t> actionOf(uint32_t mask) {
  // The same action needs a different filter bit for a folder than for a file.
  uint32_t names = (mask & IN_ISDIR) ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
  if (mask & IN_CREATE) return {FILE_ACTION_ADDED, names};
  if (mask & IN_DELETE) return {FILE_ACTION_REMOVED, names};
  if (mask & IN_MOVED_FROM) return {FILE_ACTION_RENAMED_OLD_NAME, names};
  if (mask & IN_MOVED_TO) return {FILE_ACTION_RENAMED_NEW_NAME, names};
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE))
    return {FILE_ACTION_MODIFIED, FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE};
  if (mask & IN_ATTRIB)
    return {FILE_ACTION_MODIFIED,
            FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_LAST_WRITE};
  return {0, 0};
}

class inotifyDirChanges final : public dirChanges {
 public:
  // Takes over both descriptors and closes them in the destructor.
  inotifyDirChanges(int dirFd, int in) : dir_(dirFd), in_(in), wake_(std::make_shared<wakeFd>()) {}
  ~inotifyDirChanges() override {
    ::close(in_);
    ::close(dir_);
  }
  inotifyDirChanges(const inotifyDirChanges&) = delete;
  inotifyDirChanges& operator=(const inotifyDirChanges&) = delete;

  base::Status init() {
    if (wake_->fd < 0) return base::fail(base::Error::sys(errno, base::errnoText(errno)));
    return addWatch("");
  }

  // Returns at once. Records still queued from before can complete the new request immediately,
  // and a cancel left from earlier is dropped. Once a request has asked for the subtree, it stays
  // watched for later requests too.
  base::Status read(bool subtree, uint32_t filter, size_t bufferBytes) override {
    filter_ = filter;
    bufferBytes_ = bufferBytes;
    if (subtree && !subtree_) {
      subtree_ = true;
      // Entries that already exist are not changes, so they are watched without being reported.
      if (auto st = watchBelow("", false); !st) return st;
    }
    issued_ = true;
    cancelled_ = false;
    return base::ok();
  }

  // Answers whether the request has completed, without consuming anything; false means that the
  // time ran out, the context ended or polling failed. The records are left for result.
  bool wait(const base::context& ctx, base::duration d) override {
    if (completed()) return true;
    auto fired = std::make_shared<std::atomic<bool>>(false);
    // The callback holds its own references to the eventfd and the flag, so it can still run after
    // this call has returned.
    auto timer = ctx.clock().after(d, [w = wake_, fired] {
      fired->store(true);
      w->post();
    });
    auto reg = ctx.onDone([w = wake_] { w->post(); });
    bool done = false;
    while (!done) {
      pollfd fds[2] = {{in_, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) drain();
      // Tested before the wakeup, so records that arrive together with the timeout win.
      if (completed()) {
        done = true;
        break;
      }
      if (fds[1].revents & POLLIN) {
        // A post may be left over from an earlier wait, so the wakeup alone proves nothing; the
        // loop goes on unless one of the three reasons holds.
        wake_->drain();
        if (cancelled_ || fired->load() || ctx.done()) break;
      }
    }
    timer->stop();
    return done || completed();
  }

  // Touches only the atomic flag and the eventfd, not the queue. The flag is set before the post,
  // so a woken poll loop finds it.
  void cancel() override {
    cancelled_ = true;
    wake_->post();
  }

  // Blocks until the request completes or the context ends. A cancel goes before an overflow, and
  // that before the records. A cancelled request leaves the queue in place for the next read,
  // while an overflow discards it, since the caller has to list the folder anyway.
  base::Result<std::string> result(const base::context& ctx) override {
    auto reg = ctx.onDone([w = wake_] { w->post(); });
    while (!completed() && !ctx.done()) {
      pollfd fds[2] = {{in_, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) drain();
      if (fds[1].revents & POLLIN) wake_->drain();
    }
    // Taken before issued_ is cleared, because completed depends on it.
    bool done = completed();
    issued_ = false;
    if (cancelled_ || !done) {
      cancelled_ = false;
      return base::fail(errOperationAborted());
    }
    if (overflow_) {
      overflow_ = false;
      queued_.clear();
      queuedBytes_ = 0;
      return base::fail(errNotifyEnumDir());
    }
    std::vector<std::pair<uint32_t, std::string>> recs(queued_.begin(), queued_.end());
    queued_.clear();
    queuedBytes_ = 0;
    return notifyRecords(recs);
  }

 private:
  bool completed() const { return issued_ && (cancelled_ || overflow_ || !queued_.empty()); }

  static std::string join(const std::string& rel, std::string_view name) {
    return rel.empty() ? std::string(name) : rel + "\\" + std::string(name);
  }
  static std::string hostRel(std::string rel) {
    for (auto& c : rel)
      if (c == '\\') c = '/';
    return rel;
  }

  base::Status addWatch(const std::string& rel) {
    // Goes through the open descriptor, so the watch reaches the same folder even if its path was
    // renamed after opening.
    std::string path = fmt::format("/proc/self/fd/{}", dir_);
    if (!rel.empty()) path += "/" + hostRel(rel);
    int wd = ::inotify_add_watch(in_, path.c_str(), kInotifyMask);
    if (wd < 0) {
      int e = errno;
      if (e == ENOSPC || e == ENOMEM)
        return base::fail(
            base::Error::sys(e, "Insufficient system resources exist to complete the requested service."));
      return base::fail(base::Error::sys(e, base::errnoText(e)));
    }
    // inotify gives the same number for a folder it already watches, so adding one again after a
    // rename inside the tree replaces its old path.
    wds_[wd] = rel;
    return base::ok();
  }

  // Watches every folder below rel; with report, queues each entry met as added (the entries a
  // new folder held before its watch was in place).
  base::Status watchBelow(const std::string& rel, bool report) {
    // closedir also closes the descriptor, so the root is read through a duplicate and dir_ stays
    // open.
    int fd = rel.empty() ? ::dup(dir_) : ::openat(dir_, hostRel(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::ok();  // gone meanwhile
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return base::ok();
    }
    // A duplicate shares its read position with dir_, which an earlier listing has left at the
    // end.
    if (rel.empty()) ::rewinddir(d);
    std::vector<std::string> folders;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join(rel, name);
      bool folder = e->d_type == DT_DIR;
      // Some file systems do not give the type in the listing. Links are not followed, so a link
      // to a folder counts as a file, as it does when the type is given.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        folder = ::fstatat(dir_, hostRel(child).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (report) queue(FILE_ACTION_ADDED, child, folder ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
      if (folder) folders.push_back(std::move(child));
    }
    ::closedir(d);
    // Runs after closedir, so the recursion does not hold one open descriptor per level. Each
    // folder is watched before it is listed: an entry made in between may be reported twice, but
    // it is not missed.
    for (const auto& f : folders) {
      if (auto st = addWatch(f); !st) return st;
      if (auto st = watchBelow(f, report); !st) return st;
    }
    return base::ok();
  }

  void queue(uint32_t action, const std::string& name, uint32_t needs) {
    if (action == 0 || !(filter_ & needs)) return;
    // Counts the name with the padding that notifyRecords adds: "a.txt" is 10 bytes and counts as
    // 12.
    size_t bytes = kNotifyRecordHead + ((base::toUTF16(name).size() * 2 + 3) / 4) * 4;
    if (queuedBytes_ + bytes > bufferBytes_) {
      overflow_ = true;  // the records no longer fit the caller's buffer
      return;
    }
    queuedBytes_ += bytes;
    queued_.emplace_back(action, name);
  }

  // Reads until the non-blocking descriptor has nothing left. The buffer is aligned because events
  // are read in place, and the kernel hands out whole events only, so none is split between two
  // reads.
  void drain() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(in_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        // The length includes the NUL padding behind the name.
        at += ssize_t(sizeof(inotify_event) + ev->len);
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    // This event belongs to no watch, so it has to be handled before the lookup. The kernel has
    // lost events, which the caller learns in the same way as a full buffer.
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow_ = true;
      return;
    }
    auto it = wds_.find(ev.wd);
    if (it == wds_.end()) return;
    // The kernel has removed the watch, for example because the folder was deleted, so its number
    // no longer stands for a path.
    if (ev.mask & IN_IGNORED) {
      wds_.erase(it);
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // an event of the watched folder itself
    std::string rel = join(it->second, ev.name);
    auto [action, needs] = actionOf(ev.mask);
    // Queued before the folder is searched, so a new folder is reported ahead of what it contains.
    queue(action, rel, needs);
    if (subtree_ && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      // A new folder of the subtree: watched from now on; what it held before its watch was in
      // place is reported for a created one (a moved one is reported by its name alone).
      if (addWatch(rel)) (void)watchBelow(rel, (ev.mask & IN_CREATE) != 0);
    }
  }

  int dir_;
  int in_;
  std::shared_ptr<wakeFd> wake_;
  std::map<int, std::string> wds_;  // watch to its folder, relative to the root ("" the root)
  bool subtree_ = false;
  uint32_t filter_ = 0;
  size_t bufferBytes_ = 0;
  bool issued_ = false;
  std::atomic<bool> cancelled_{false};
  bool overflow_ = false;
  std::deque<std::pair<uint32_t, std::string>> queued_;
  size_t queuedBytes_ = 0;
};

// Guards the slot below, which holds an empty function until an opener is set.
base::Mutex openerMu;
dirChangesOpener& openerSlot() {
  static dirChangesOpener o;
  return o;
}

base::Result<std::unique_ptr<dirChanges>> openInotify(std::string_view winPath) {
  auto fd = openFile(winPath, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::fail(fd.error());
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) {
    // Saved before close, which may change errno.
    int e = errno;
    ::close(*fd);
    return base::fail(base::Error::path("open", winPath, e));
  }
  // From here on the object owns both descriptors, so a failing init needs no close of its own.
  auto w = std::make_unique<inotifyDirChanges>(*fd, in);
  if (auto st = w->init(); !st) return base::fail(base::Error::path("open", winPath, st.error()));
  return std::unique_ptr<dirChanges>(std::move(w));
}

}  // namespace

base::Result<std::unique_ptr<dirChanges>> openDirChanges(std::string_view winPath) {
  dirChangesOpener o;
  {
    base::mutexLock g(openerMu);
    // Copied under the lock and called outside it, so an opener may take its time or set another
    // opener without a deadlock.
    o = openerSlot();
  }
  return o ? o(winPath) : openInotify(winPath);
}

// Hands back the previous opener so that the caller can restore it; an empty one brings back
// inotify.
dirChangesOpener setDirChangesOpener(dirChangesOpener opener) {
  base::mutexLock g(openerMu);
  return std::exchange(openerSlot(), std::move(opener));
}

}  // namespace halvarine::platform
