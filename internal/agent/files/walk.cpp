/*
 * Walks a file tree recursively and hands each path to a visitor whose verdict steers what comes
 * next. walkRoot settles the root first: which path to read, and whether it can be examined at
 * all. treeWalk then goes down with two paths side by side, the one shown to the visitor and the
 * one opened, and listFolder gives it each folder's entries already sorted. A visitor's error is
 * kept in treeWalk and comes out as walkRoot's result.
 */
#include "internal/agent/files/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "internal/base/text.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

namespace {

constexpr size_t kListBatch = 1024;

// Trailing separators are dropped first, so "t:\root\" gives "root"; a bare "t:\" gives "t:".
std::string_view lastName(std::string_view p) {
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  size_t i = p.find_last_of("\\/");
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

struct listing {
  std::vector<platform::folderEntry> entries;
  std::optional<base::Error> err;
};

listing listFolder(const std::string& path) {
  listing out;
  auto r = platform::folderReader::open(path);
  if (!r) {
    out.err = r.error();
    return out;
  }
  for (;;) {
    auto batch = r->next(kListBatch);
    for (auto& e : batch.entries) out.entries.push_back(std::move(e));
    // Names read before the error stay in the listing, so the caller gets both and can still walk
    // the part that was read.
    if (batch.err) {
      out.err = std::move(batch.err);
      break;
    }
    if (batch.entries.empty()) break;
  }
  // Sorted only once the batches are all in, as sorting each batch would not order the whole
  // folder.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const platform::folderEntry& a, const platform::folderEntry& b) { return a.name < b.name; });
  return out;
}

// The walk of one tree: paths shown under `shown`, read under `read`.
class treeWalk {
 public:
  treeWalk(const walkVisitor& visit) : visit_(visit) {}

  // stop: the whole walk ends; skipParent: the rest of the current folder is left out.
  enum class flow { next, skipParent, stop };

  flow visitPath(const std::string& shown, walkEntry entry) {
    auto v = visit_(shown, &entry, nullptr);
    if (!v) return fail(v.error());
    if (*v == walkVerdict::stop) return flow::stop;
    // On a file the verdict cuts off the siblings still to come; on a folder it only keeps the
    // walk from entering it.
    if (*v == walkVerdict::skipFolder) return entry.folder ? flow::next : flow::skipParent;
    if (!entry.folder) return flow::next;
    listing l = listFolder(entry.readPath);
    if (l.err) {
      auto again = visit_(shown, &entry, &*l.err);
      if (!again) return fail(again.error());
      if (*again == walkVerdict::stop) return flow::stop;
      if (*again == walkVerdict::skipFolder) return flow::next;
    }
    for (auto& e : l.entries) {
      walkEntry child{e.name, e.folder, joinWinPath(entry.readPath, e.name)};
      flow f = visitPath(joinWinPath(shown, e.name), std::move(child));
      if (f == flow::stop) return f;
      // Ends this folder alone: the return below is next, so the parent goes on with the folder's
      // siblings.
      if (f == flow::skipParent) break;
    }
    return flow::next;
  }

  base::Status result() const {
    if (err_) return base::fail(*err_);
    return base::ok();
  }

 private:
  flow fail(const base::Error& e) {
    err_ = e;
    return flow::stop;
  }
  const walkVisitor& visit_;
  std::optional<base::Error> err_;
};

}  // namespace

std::string joinWinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
  out += name;
  return out;
}

base::Result<walkEntry::info> walkEntry::stat() const {
  auto fd = platform::openForAttributes(readPath, false);
  if (!fd) return base::fail(fd.error());
  auto st = platform::statHandle(*fd);
  uint32_t attributes = st ? platform::fileAttributes(*fd) : 0;
  ::close(*fd);
  // Looked at after the close, so that the descriptor is released on both paths.
  if (!st) return base::fail(st.error());
  return info{int64_t(st->st_size), base::fromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec), uint32_t(st->st_mode),
              attributes};
}

base::Status walkRoot(std::string_view root, const walkVisitor& visit) {
  std::string shown(root), read(root);
  // A link in the root's own path is followed; the tree is then shown under the root as given.
  if (auto resolved = platform::resolveLinks(root); resolved && *resolved != base::cleanWindowsPath(root))
    read = *resolved;
  auto st = platform::statPath(read, false);
  if (!st) {
    // The verdict is ignored here, as there is nothing to walk; only the visitor's own error
    // counts.
    auto v = visit(shown, nullptr, &st.error());
    if (!v) return base::fail(v.error());
    return base::ok();
  }
  treeWalk w(visit);
  (void)w.visitPath(shown, walkEntry{std::string(lastName(shown)), S_ISDIR(st->st_mode), read});
  return w.result();
}

}  // namespace halvarine::agent
