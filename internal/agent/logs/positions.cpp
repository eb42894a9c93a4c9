/*
 * Stores how far each log file was read and picks the next starting point from that.
 * loadLogOffsets restores the positions, readFromPosition compares the file now at a path with its
 * stored position, and offsetsJSON gives the text to save. A file counts as the same by identity,
 * length and a digest of its first bytes; when it is not, rotated names in its folder are searched
 * for the old one. The caller keeps one seen set for a whole run, which stops a file already read
 * from being taken again as a rotated one.
 */
#include "internal/agent/logs/positions.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/access.h"
#include "internal/agent/core/fileutil.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

std::string_view folderOf(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string p(folder);
  if (p.back() != '\\' && p.back() != '/') p += '\\';
  p += name;
  return p;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct candidate {
  std::string path;
  struct stat st {};
};

// The rotated-name candidates of the file at path, in the byte order of their names: regular
// files of its folder (links followed) whose names are longer than its base name and begin with
// it in any case, compressed ones left out.
std::vector<candidate> rotatedNames(std::string_view path) {
  static constexpr std::array<std::string_view, 6> kPacked = {".gz", ".xz", ".zip", ".zst", ".bz2", ".lz4"};
  std::string_view base = baseNameOf(path);
  std::string_view folder = folderOf(path);
  std::vector<std::string> names;
  auto dir = platform::folderReader::open(folder.empty() ? "." : folder);
  if (!dir) return {};
  for (;;) {
    auto batch = dir->next(256);
    for (auto& e : batch.entries) {
      // The name must be strictly longer, which leaves out the file itself: for app.log, APP.LOG.1
      // is taken and app-1.log is not.
      if (e.name.size() <= base.size() || !base::hasPrefixFold(e.name, base)) continue;
      size_t dot = e.name.rfind('.');
      if (dot != std::string::npos) {
        std::string ext = base::asciiLower(std::string_view(e.name).substr(dot));
        if (std::find(kPacked.begin(), kPacked.end(), ext) != kPacked.end()) continue;
      }
      names.push_back(std::move(e.name));
    }
    if (batch.entries.empty() || batch.err) break;
  }
  std::sort(names.begin(), names.end());
  std::vector<candidate> out;
  for (const auto& n : names) {
    candidate c{joinPath(folder, n)};
    auto st = platform::statPath(c.path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    c.st = *st;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::string_view baseNameOf(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

loadedOffsets loadLogOffsets(std::string_view path) {
  loadedOffsets out;
  auto text = readRegular(path, base::kStateFileMax);
  if (!text) {
    out.state = base::isNotExist(text.error()) ? offsetsState::absent : offsetsState::unreadable;
    return out;
  }
  // Set ahead of the parsing, so that each early return below reports unreadable with no offsets
  // at all; a single bad entry discards the whole file.
  out.state = offsetsState::unreadable;
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) return out;
  logOffsets m;
  for (const auto& [k, pv] : v->as_object()) {
    logPos p;
    if (!pv.is_object()) return out;
    auto st = base::json::binder()
                  .integer("off", p.off)
                  .integer("size", p.size)
                  .str("id", p.id)
                  .str("head", p.head)
                  .integer("head_len", p.head_len)
                  .decode(pv, base::json::parseMode::lenient);
    if (!st) return out;
    m[std::string(k)] = std::move(p);
  }
  out.offsets = std::move(m);
  out.state = offsetsState::loaded;
  return out;
}

std::string offsetsJSON(const logOffsets& offsets) {
  bj::object o;
  for (const auto& [path, p] : offsets) {
    bj::object e;
    e["off"] = p.off;
    if (p.size != 0) e["size"] = p.size;
    if (!p.id.empty()) e["id"] = p.id;
    if (!p.head.empty()) e["head"] = p.head;
    if (p.head_len != 0) e["head_len"] = p.head_len;
    o[path] = std::move(e);
  }
  return bj::serialize(o);
}

std::string headHash(std::string_view path, int64_t n) {
  if (n < 0 || n > kHeadBytes) return "";
  auto f = openCanonical(path);
  if (!f) return "";
  std::string buf(size_t(n), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(f->file.fd(), buf.data() + got, buf.size() - got, off_t(got));
    if (r <= 0) break;
    got += size_t(r);
  }
  if (got < buf.size()) return "";
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(buf.data(), buf.size(), md.data(), &len, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md.data()), 16));
}

logPos logMark(std::string_view path, int64_t off, int64_t size, std::string id) {
  logPos p;
  p.off = off;
  // Keeps size at or above off, so that off < size later means bytes were seen but not consumed.
  p.size = std::max(size, off);
  p.id = std::move(id);
  if (off > 0) {
    // Only consumed bytes are digested, since bytes appended later must not change the result: off
    // 9 gives a head of 9 bytes, off 5000 one of 1024.
    p.head_len = std::min(off, kHeadBytes);
    p.head = headHash(path, p.head_len);
  }
  return p;
}

// The cheap tests come first and the file is opened only for the last. An unknown identity on
// either side decides nothing. The head digest catches a file rewritten in place to at least its
// old offset: same identity, 9 bytes consumed, 9 new bytes of other text.
bool replaced(const logPos& e, std::string_view path, int64_t size, std::string_view id) {
  if (!e.id.empty() && !id.empty() && e.id != id) return true;
  if (size < e.off) return true;
  return e.head_len > 0 && headHash(path, e.head_len) != e.head;
}

std::pair<std::string, std::string> findRotated(std::string_view path, const logPos& e, const idSet& seen) {
  std::pair<std::string, std::string> byHead;
  bool kept = false;
  for (const candidate& c : rotatedNames(path)) {
    std::string cid = logFileID(c.path);
    if (!cid.empty() && seen.contains(cid)) continue;
    // An identity match wins at once, even over a head match found earlier in the list. A head
    // match is only remembered, the first by name, since different files can share their first
    // bytes.
    if (!e.id.empty() && e.id == cid) return {c.path, cid};
    if (!kept && e.head_len > 0 && int64_t(c.st.st_size) >= e.off && headHash(c.path, e.head_len) == e.head) {
      byHead = {c.path, cid};
      kept = true;
    }
  }
  return byHead;
}

std::vector<rotatedFile> rotatedBetween(std::string_view path, std::string_view r, std::string_view id,
                                        const idSet& seen, const logOffsets& offsets) {
  auto rst = platform::statPath(r);
  std::string rid = rst ? logFileID(r) : "";
  if (!rst || rid.empty() || id.empty()) return {};
  std::vector<rotatedFile> out;
  for (const candidate& c : rotatedNames(path)) {
    // Files with the same time as r stay in, as rotations can follow each other within one clock
    // step; the stable sort then leaves them in name order.
    if (before(c.st.st_mtim, rst->st_mtim)) continue;
    std::string cid = logFileID(c.path);
    if (cid.empty() || cid == rid || cid == id || seen.contains(cid)) continue;
    if (std::any_of(offsets.begin(), offsets.end(), [&](const auto& kv) { return kv.second.id == cid; })) continue;
    out.push_back({c.path, cid, c.st.st_mtim});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const rotatedFile& a, const rotatedFile& b) { return before(a.mtime, b.mtime); });
  return out;
}

void prune(logOffsets& offsets, std::string_view pattern) {
  std::erase_if(offsets, [&](const auto& kv) {
    const std::string& p = kv.first;
    auto m = base::windowsPathMatch(pattern, p);
    // Equality also keeps a path that the pattern, read as a pattern, fails to match. A malformed
    // pattern leaves only equality and existence to decide.
    if ((m && *m) || p == pattern) return false;
    return !platform::statPath(p);
  });
}

void readFromPosition(logOffsets& offsets, offsetsState state, idSet& seen, const std::string& path, int64_t size,
                      const std::string& id, const logReadOps& ops) {
  auto markRead = [&](const std::string& p, const logReadOps::result& r, const std::string& pid) {
    offsets[p] = logMark(p, r.off, r.size, pid);
    if (!pid.empty()) seen.insert(pid);
  };
  // A failed read changes neither offsets nor seen, so the stored position stands for the next
  // run.
  auto readAt = [&](int64_t off) {
    auto r = ops.read(path, off);
    if (r.ok) markRead(path, r, id);
  };
  const logPos* e = nullptr;
  if (auto it = offsets.find(path); it != offsets.end()) {
    e = &it->second;
  } else if (!id.empty()) {
    // The file may have been read earlier under another name; its identity then leads to the
    // position it left there.
    for (const auto& [p, pos] : offsets)
      if (pos.id == id) {
        e = &pos;
        break;
      }
  }
  if (!e) {
    if (state == offsetsState::loaded) {
      readAt(0);
    } else {
      offsets[path] = logMark(path, size, size, id);
    }
    return;
  }
  if (!replaced(*e, path, size, id)) {
    readAt(e->off);
    return;
  }
  // Copied because the marks written below can overwrite the entry e points to.
  const logPos old = *e;
  const std::string_view name = baseNameOf(path);
  // The old file was already read in this run under another path, so only the new file is left.
  if (!old.id.empty() && seen.contains(old.id)) {
    readAt(0);
    return;
  }
  auto [r, rid] = findRotated(path, old, seen);
  if (!r.empty()) {
    // The old file's rest goes first, then the files in between from oldest to newest, and the
    // current one last, which keeps the lines in the order they were written.
    auto rr = ops.read(r, old.off);
    if (rr.ok) {
      markRead(r, rr, rid);
      ops.note(fmt::format("{}: rotated, finished the rest of {}", name, baseNameOf(r)));
      auto between = rotatedBetween(path, r, id, seen, offsets);
      for (size_t i = 0; i < between.size(); ++i) {
        // With five files in between, the first four are read and the fifth is only noted and
        // marked partial.
        if (i == kInBetweenMost) {
          ops.note(fmt::format(
              "{}: rotated more than 5 times since the last run; the files in between beyond that were not read",
              name));
          ops.partial("partial_coverage");
          break;
        }
        const rotatedFile& f = between[i];
        auto fr = ops.read(f.path, 0);
        if (!fr.ok) continue;
        markRead(f.path, fr, f.id);
        ops.note(fmt::format("{}: rotated again, read {} written in between", name, baseNameOf(f.path)));
      }
    }
  } else if (old.off < old.size) {
    // Reached only when bytes were known to be unread. If everything had been consumed, the file
    // restarts at 0 without a note.
    ops.note(fmt::format(
        "{}: rotated or truncated and the previous file was not found; restarting at 0, its unread end is lost", name));
    ops.partial("partial_coverage");
  }
  readAt(0);
}

}  // namespace halvarine::agent
