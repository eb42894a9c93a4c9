#include "internal/agent/files/filemeta.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/files/certsummary.h"
#include "internal/agent/files/dirlist.h"
#include "internal/agent/files/fileops.h"
#include "internal/agent/files/walk.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

std::string mtimeOf(const struct stat& st) { return tsOf(base::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)); }

void merge(bj::object& into, const bj::object& from) {
  for (const auto& kv : from) into[kv.key()] = kv.value();
}

// One run of a metadata item: the rows made so far, the observation's status and reason, the
// final paths already reported and the paths that named nothing.
class metaRun {
 public:
  metaRun(fileHost& host, contentDigests& digests, const planItem& item, const grant::Set& grants, obsBuilder& b)
      : host_(host), digests_(digests), item_(item), grant_(grants.find(item.publisher)), b_(b) {
    cap_ = fileCapOf(item, grants);
    digestCap_ = item.hash_max_bytes ? std::max<int64_t>(*item.hash_max_bytes, 0) : kDigestCapDefault;
  }

  void run() {
    const planSource empty;
    const planSource& src = item_.source ? *item_.source : empty;
    subjectV2 subject;
    subject.instanceKey = item_.instance_key;
    for (const auto& p : item_.paths()) {
      if (subject.path.empty()) subject.path = p;
      // A path without a pattern comes back as itself: only a pattern can name nothing.
      auto matches = globFold(p);
      if (matches.empty()) {
        addMissing(p);
        continue;
      }
      for (const auto& m : matches) {
        auto st = platform::statPath(m, true);
        bool stopped = src.recursive && st && S_ISDIR(st->st_mode) ? walk(m, p, src.exclude) : !visit(m, p);
        if (stopped) break;
      }
    }
    finish(subject);
  }

 private:
  // At the cap: the error text, the limit, and the status that say so; true when reached.
  bool capReached() {
    if (int64_t(rows_.size()) < cap_) return false;
    b_.errorf(fmt::format("more than {} files; the rest is not listed", cap_));
    b_.setLimit("files", cap_, 0);
    status_ = "partial";
    reason_ = "quota_exceeded";
    return true;
  }

  bool admitted(const std::string& finalPath, const std::string& visited) {
    if (grant_ && grant_->WithinRoots(finalPath)) return true;
    b_.errorf(visited + ": outside the publisher's roots");
    status_ = "partial";
    reason_ = "permission_boundary";
    return false;
  }

  void addMissing(const std::string& p) {
    if (std::find(missing_.begin(), missing_.end(), p) == missing_.end()) missing_.push_back(p);
  }

  void degrade(const std::string& reason) {
    if (status_ != "ok") return;
    status_ = "partial";
    reason_ = reason;
  }

  void errorRow(const std::string& x, const std::string& p, const base::Error& e) {
    if (base::isNotExist(e)) {
      addMissing(x);
      return;
    }
    b_.pathError(x, e);
    observedFile row;
    row.path = x;
    row.requestedAs = p;
    row.fileClass = "normal";
    bool denied = base::isPermission(e);
    row.status = denied ? "denied" : "error";
    row.reasonCode = denied ? "access_denied" : "source_unreadable";
    degrade(row.reasonCode);
    rows_.push_back(std::move(row));
  }

  // The stored target of x when x itself is a link.
  void linkTargetOf(const std::string& x, const struct stat& own, bj::object& summary) {
    if (!S_ISLNK(own.st_mode)) return;
    if (auto t = platform::readLink(x)) summary["link_target"] = t->target;
  }

  // A descriptor that cannot be read leaves the row without owner, group and SDDL.
  void ownershipError(const std::string& path, const base::Status& st) {
    if (!st) b_.errorf(path + ": ownership: " + st.error().text());
  }

  // A dangling link or an object that is neither a regular file nor a folder, examined without
  // opening it; none when x is neither, else whether the run goes on.
  std::optional<bool> special(const std::string& x, const std::string& p) {
    auto own = platform::statPath(x, false);
    if (!own) return std::nullopt;
    auto target = platform::statPath(x, true);
    std::string q;
    struct stat data {};
    if (!target) {
      if (!base::isNotExist(target.error()) || !S_ISLNK(own->st_mode)) return std::nullopt;
      q = base::cleanWindowsPath(x);
      data = *own;
    } else {
      if (S_ISREG(target->st_mode) || S_ISDIR(target->st_mode)) return std::nullopt;
      auto resolved = platform::resolveLinks(x);
      if (!resolved) return std::nullopt;
      q = *resolved;
      data = *target;
    }
    if (capReached()) return false;
    if (!reported_.insert(q).second) return true;
    if (!admitted(q, x)) return true;
    fileMetadata md;
    md.mtime = mtimeOf(data);
    ownershipError(q, fileOwnership(q, md));
    bj::object summary{{"type", fileType(data)}};
    linkTargetOf(x, *own, summary);
    rows_.push_back(metaRow(q, p, md, std::move(summary)));
    return true;
  }

  // The digest and the certificate summary of a regular file whose content can be read.
  void content(const std::string& r, int64_t size, observedFile& row, bj::object& summary) {
    if (digestCap_ >= 1 && size > digestCap_) {
      summary["digest_skipped"] = true;
      summary["digest_reason"] = "quota_exceeded";
      return;
    }
    if (digestCap_ > 0) {
      auto d = digests_.digestFile(r, digestCap_);
      if (!d.digest.empty()) {
        summary["digest"] = d.digest;
        if (!d.fileClass.empty()) row.fileClass = d.fileClass;
      }
    }
    auto head = fileHeadForClass(r);
    if (!looksLikeCertFile(r, head ? *head : std::string())) return;
    auto bytes = readRegular(r, kCertReadMax);
    if (!bytes) return;
    if (auto s = certSummary(*bytes, host_.clock().now())) merge(summary, *s);
  }

  // One path requested as p; false when the run stops here (the cap).
  bool visit(const std::string& x, const std::string& p) {
    if (capReached()) return false;
    if (auto s = special(x, p)) return *s;
    auto open = openForMeta(x);
    if (!open) {
      errorRow(x, p, open.error());
      return true;
    }
    int fd = open->file.file.fd();
    const std::string r = open->file.finalPath;
    if (!reported_.insert(r).second) return true;
    if (!admitted(r, x)) return true;
    auto st = statOpen(fd);
    if (!st) {
      errorRow(r, p, st.error());
      return true;
    }
    bool regular = S_ISREG(st->st.st_mode);
    fileMetadata md;
    md.size = S_ISDIR(st->st.st_mode) ? 0 : int64_t(st->st.st_size);
    md.mtime = mtimeOf(st->st);
    // Through the handle whose final path passed the roots check: a path swapped since cannot
    // lend the row another file's descriptor.
    ownershipError(r, fileOwnership(fd, md));
    bj::object summary{{"type", fileType(st->st)}};
    if (auto flags = fileAttrFlags(r, *st)) merge(summary, *flags);
    if (auto own = platform::statPath(x, false)) linkTargetOf(x, *own, summary);
    observedFile row = metaRow(r, p, md, {});
    if (open->contentErr) {
      b_.pathError(r, *open->contentErr);
      row.reasonCode = "access_denied";
      summary["digest_reason"] = "access_denied";
      degrade("access_denied");
    } else if (regular) {
      content(r, md.size, row, summary);
    }
    row.summary = std::move(summary);
    rows_.push_back(std::move(row));
    return true;
  }

  // Walks m; true when the cap stopped it.
  bool walk(const std::string& m, const std::string& p, const std::vector<std::string>& exclude) {
    bool capped = false;
    (void)walkRoot(m,
                   [&](const std::string& x, const walkEntry* e, const base::Error* err) -> base::Result<walkVerdict> {
                     if (err) {
                       errorRow(x, p, *err);
                       return walkVerdict::goOn;
                     }
                     if (e->folder && x != m && excluded(e->name, exclude)) return walkVerdict::skipFolder;
                     // The walk ends at once at the cap: no error row can pass it.
                     if (!visit(x, p)) {
                       capped = true;
                       return walkVerdict::stop;
                     }
                     return walkVerdict::goOn;
                   });
    return capped;
  }

  static bool excluded(std::string_view name, const std::vector<std::string>& exclude) {
    for (const auto& pat : exclude) {
      auto m = base::pathMatch(pat, name);
      if (m && *m) return true;  // a malformed pattern matches nothing
    }
    return false;
  }

  void finish(const subjectV2& subject) {
    int64_t ok = std::count_if(rows_.begin(), rows_.end(), [](const observedFile& f) { return f.status == "ok"; });
    if (rows_.empty() && missing_.empty()) {
      status_ = "error";
      reason_ = "not_found";
    } else if (ok == 0 && status_ == "partial") {
      status_ = "error";
    }
    b_.doc.status = status_;
    b_.doc.reasonCode = reason_;
    bj::array miss;
    for (const auto& m : missing_) miss.emplace_back(bj::string_view(m));
    b_.doc.data = bj::object{{"missing", std::move(miss)}};
    b_.doc.confirmedAt = b_.doc.collectedAt;
    if (!subject.empty()) b_.doc.subject = subject;
    int64_t files = int64_t(rows_.size());
    b_.doc.files = std::move(rows_);
    host_.emit(b_);
    host_.log().info("file_meta observation", {{"item", item_.id}, {"files", files}, {"status", status_}});
  }

  fileHost& host_;
  contentDigests& digests_;
  const planItem& item_;
  const grant::Grant* grant_;
  obsBuilder& b_;
  int64_t cap_ = kFileCapDefault;
  int64_t digestCap_ = kDigestCapDefault;
  std::vector<observedFile> rows_;
  std::string status_ = "ok", reason_;
  std::set<std::string> reported_;
  std::vector<std::string> missing_;
};

}  // namespace

int64_t fileCapOf(const planItem& item, const grant::Set& grants) {
  int64_t want = item.source ? item.source->limits.max_files : 0;
  int64_t cap = want >= 1 && want <= kFileCapMost ? want : kFileCapDefault;
  if (const grant::Grant* g = grants.find(item.publisher))
    if (g->quota.max_files_per_source > 0 && g->quota.max_files_per_source < cap) cap = g->quota.max_files_per_source;
  return cap;
}

void runFileMeta(fileHost& host, contentDigests& digests, const base::context& ctx, const planItem& item,
                 const grant::Set& grants) {
  if (item.source && item.source->list) {
    runDirList(host, ctx, item, grants);
    return;
  }
  auto b = host.beginObs("file_meta", item);
  if (!b) return;
  metaRun(host, digests, item, grants, *b).run();
}

}  // namespace halvarine::agent
