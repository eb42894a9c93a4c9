#include "internal/agent/files/dirlist.h"

#include <sys/stat.h>

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/files/filemeta.h"
#include "internal/agent/files/fileops.h"
#include "internal/agent/files/walk.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/text.h"
#include "internal/platform/fileid.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

bool sameFile(int a, int b) {
  auto x = platform::fileIdByHandle(a);
  auto y = platform::fileIdByHandle(b);
  return x && y && x->volumeSerial == y->volumeSerial && x->fileIndex == y->fileIndex;
}

bool contextEnded(const base::Error& e) { return e.is(base::errCanceled()) || e.is(base::errDeadlineExceeded()); }

// The names kept so far: sorted and cut to the page when asked.
struct keptNames {
  std::vector<std::string> names;
  bool cut = false;
  void trim(size_t page) {
    std::sort(names.begin(), names.end());
    if (names.size() > page) {
      names.resize(page);
      cut = true;
    }
  }
};

}  // namespace

const base::Error& errOutsideRoots() {
  static const base::Error e("outside the publisher's roots");
  return e;
}

bj::object dirListing::json() const {
  bj::object o;
  o["path"] = path;
  if (!after.empty()) o["after"] = after;
  if (!nextAfter.empty()) o["next_after"] = nextAfter;
  o["complete"] = complete;
  o["scanned"] = scanned;
  o["returned"] = returned;
  o["status"] = status;
  if (!reasonCode.empty()) o["reason_code"] = reasonCode;
  return o;
}

dirPage listDir(const base::context& ctx, const std::string& path, const std::string& cursor, int64_t pageSize,
                dirListing& listing, const grant::Grant* grant) {
  dirPage out;
  auto first = openForMeta(path);
  if (!first) {
    out.err = first.error();
    return out;
  }
  out.finalPath = first->file.finalPath;
  const std::string& r = out.finalPath;
  if (!grant || !grant->WithinRoots(r)) {
    out.err = errOutsideRoots();
    return out;
  }
  auto st = platform::statHandle(first->file.file.fd());
  if (!st) {
    out.err = st.error();
    return out;
  }
  if (!S_ISDIR(st->st_mode)) {
    out.err = base::Error(fmt::format("{} is not a folder", r));
    return out;
  }
  auto reader = platform::folderReader::open(r);
  if (!reader) {
    out.err = reader.error();
    return out;
  }
  // The folder read must be the one that passed the roots check, not one put in its place since.
  if (!sameFile(first->file.file.fd(), reader->fd())) {
    out.err = errOutsideRoots();
    return out;
  }
  size_t page = size_t(pageSize);
  keptNames kept;
  auto finish = [&](bool incomplete) {
    listing.complete = !incomplete;
    if (incomplete && !kept.names.empty()) listing.nextAfter = kept.names.back();
    out.names = std::move(kept.names);
  };
  for (;;) {
    if (ctx.done()) {
      kept.trim(page);
      finish(true);
      out.err = ctx.err();
      return out;
    }
    auto batch = reader->next(kListBatchNames);
    for (auto& e : batch.entries) {
      ++listing.scanned;
      if (cursor.empty() || e.name > cursor) kept.names.push_back(std::move(e.name));
    }
    if (kept.names.size() > 2 * page) kept.trim(page);
    if (batch.err || batch.entries.empty() || listing.scanned >= kListScanBound) {
      kept.trim(page);
      finish(kept.cut || (!batch.err && listing.scanned >= kListScanBound));
      out.err = std::move(batch.err);
      return out;
    }
  }
}

void runDirList(fileHost& host, const base::context& ctx, const planItem& item, const grant::Set& grants) {
  auto ob = host.beginObs("file_meta", item);
  if (!ob) return;
  obsBuilder& b = *ob;
  int64_t page = fileCapOf(item, grants);
  const grant::Grant* grant = grants.find(item.publisher);
  const planSource empty;
  const planSource& src = item.source ? *item.source : empty;
  subjectV2 subject;
  subject.instanceKey = item.instance_key;
  std::string status = "ok", reason;
  bj::array missing, listings;
  std::vector<observedFile> rows;
  bool anyReached = false, anyRead = false;
  for (const auto& p : item.paths()) {
    if (subject.path.empty()) subject.path = p;
    auto matches = globFold(p);
    if (matches.empty()) {
      if (p.find_first_of("*?[") != std::string::npos) {
        missing.emplace_back(bj::string_view(p));
        continue;
      }
      matches.push_back(p);
    }
    for (const auto& m : matches) {
      dirListing l;
      l.path = m;
      l.after = src.after;
      dirPage pg = listDir(ctx, m, src.after, page, l, grant);
      if (!pg.finalPath.empty()) l.path = pg.finalPath;
      if (pg.err) {
        const base::Error& e = *pg.err;
        if (base::isNotExist(e)) {
          missing.emplace_back(bj::string_view(m));
          continue;
        }
        if (e.is(errOutsideRoots())) {
          l.status = "denied";
          l.reasonCode = "permission_boundary";
          b.errorf(m + ": outside the publisher's roots");
        } else if (base::isPermission(e)) {
          l.status = "denied";
          l.reasonCode = "access_denied";
          b.pathError(m, e);
        } else if (contextEnded(e)) {
          l.status = "partial";
          l.reasonCode = "timeout";
          b.errorf(m + ": the listing ran out of time");
        } else {
          l.status = "error";
          l.reasonCode = "source_unreadable";
          b.pathError(m, e);
        }
      }
      if (l.status != "ok" && status == "ok") {
        status = "partial";
        reason = l.reasonCode;
      }
      for (const auto& name : pg.names) {
        std::string joined = joinWinPath(pg.finalPath, name);
        // The entry itself, never a link's target; one that vanished since is passed over.
        auto st = platform::statPath(joined, false);
        if (!st) continue;
        bool regular = S_ISREG(st->st_mode);
        fileMetadata md;
        md.size = regular ? int64_t(st->st_size) : 0;
        md.mtime = tsOf(base::fromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec));
        if (auto own = fileOwnership(joined, md); !own) b.errorf(joined + ": ownership: " + own.error().text());
        bj::object summary{{"type", fileType(*st)}, {"name", bj::string_view(name)}};
        if (S_ISLNK(st->st_mode))
          if (auto t = platform::readLink(joined)) summary["link_target"] = t->target;
        rows.push_back(metaRow(joined, p, md, std::move(summary)));
      }
      l.returned = int64_t(pg.names.size());
      if (!l.complete && l.status == "ok") {
        if (l.scanned < kListScanBound) {
          b.setLimit("files", page, l.scanned);
        } else {
          b.setLimit("dir_entries_scanned", kListScanBound, l.scanned);
          b.errorf(fmt::format("{}: more than {} entries; the folder was not read to its end", l.path, kListScanBound));
        }
        if (status == "ok") {
          status = "partial";
          reason = "quota_exceeded";
        }
      }
      anyReached = true;
      anyRead = anyRead || l.status == "ok" || l.status == "partial";
      listings.push_back(l.json());
    }
  }
  if (!anyReached) {
    status = "error";
    reason = "not_found";
  } else if (!anyRead) {
    status = "error";
  }
  b.doc.status = status;
  b.doc.reasonCode = reason;
  int64_t folders = int64_t(listings.size());
  bj::object data;
  data["missing"] = std::move(missing);
  data["listing"] = listings.empty() ? bj::value(nullptr) : bj::value(std::move(listings));
  b.doc.data = std::move(data);
  b.doc.confirmedAt = b.doc.collectedAt;
  if (!subject.empty()) b.doc.subject = subject;
  int64_t entries = int64_t(rows.size());
  b.doc.files = std::move(rows);
  host.emit(b);
  host.log().info("folder listing",
                  {{"item", item.id}, {"folders", folders}, {"entries", entries}, {"status", status}});
}

}  // namespace halvarine::agent
