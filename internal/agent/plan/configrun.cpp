// The runner of config items: the masked content of configuration files, sent only when the
// revision book says the centre lacks it, and the item kinds this build runs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/plan/agentplans.h"
#include "internal/agent/plan/configrun.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/plan/taskread.h"
#include "internal/agent/spool/agentobs.h"
#include "internal/agent/spool/digest.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

constexpr int64_t kDefaultFiles = 64, kMostFiles = 256;
// What a file's record adds to the line besides its content, at most as a rule (path, digest,
// revision, class); and room for what sealing adds.
constexpr int64_t kFileRecordGuess = 1'024, kSealSlack = 4'096, kNearBound = 65'536;
constexpr int64_t kDefaultFileBytes = 1'048'576, kMostFileBytes = 4'194'304;

std::string_view baseName(std::string_view p) {
  size_t i = p.find_last_of("\\/");
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

bool excluded(std::string_view name, const std::vector<std::string>& exclude) {
  for (const auto& pat : exclude) {
    auto m = base::pathMatch(pat, name);
    if (m && *m) return true;  // a malformed pattern matches nothing
  }
  return false;
}

std::string joinWin(const std::string& dir, std::string_view name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

struct dirEntry {
  std::string name;
  bool folder = false;  // a real folder, never a link to one
};

// The entries of a folder in name order; links are reported as what they are, not followed,
// so a walk never goes through a folder link or junction.
std::vector<dirEntry> entriesOf(const std::string& winDir) {
  std::vector<dirEntry> out;
  auto host = platform::volumes().toHost(winDir);
  if (!host) return out;
  DIR* d = ::opendir(host->c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // The listing tells the kind of most entries itself; only a file system that does not is
    // asked entry by entry.
    if (e->d_type != DT_UNKNOWN) {
      out.push_back({n, e->d_type == DT_DIR});
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({n, S_ISDIR(st.st_mode)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

// Depth first in name order, stopping once `most` files were found.
void walk(const std::string& dir, const std::vector<std::string>& exclude, size_t most, std::vector<std::string>& out) {
  for (const auto& e : entriesOf(dir)) {
    if (out.size() >= most) return;
    if (excluded(e.name, exclude)) continue;
    std::string p = joinWin(dir, e.name);
    if (e.folder)
      walk(p, exclude, most, out);
    else
      out.push_back(std::move(p));
  }
}

bool hasWildcard(std::string_view p) { return p.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

std::vector<std::string> configMatches(const std::string& path, bool recursive, const std::vector<std::string>& exclude,
                                       size_t most) {
  std::vector<std::string> out;
  bool pattern = hasWildcard(path);
  for (const auto& p : globFold(path, false, most)) {
    if (out.size() >= most) break;
    auto st = platform::statPath(p, true);
    if (!st) {
      out.push_back(p);
      continue;
    }
    if (!S_ISDIR(st->st_mode)) {
      // A file named directly is read whatever its name; exclusions filter what a pattern yields.
      if (!pattern || !excluded(baseName(p), exclude)) out.push_back(p);
      continue;
    }
    if (recursive) {
      walk(p, exclude, most, out);
      continue;
    }
    for (const auto& e : entriesOf(p)) {
      if (out.size() >= most) break;
      if (e.folder || excluded(e.name, exclude)) continue;
      out.push_back(joinWin(p, e.name));
    }
  }
  return out;
}

std::vector<std::string> agentPlans::sensors() const { return {"config", "journald"}; }

bool agentPlans::periodic(std::string_view kind) const {
  return kind == "config" || kind == "file_meta" || kind == "file_grep" || kind == "registry" ||
         kind == "registry_acl" || kind == "effective_access" || kind == "log_reader" || kind == "probe" ||
         kind == "local_probe" || kind == "ldap" || kind == "object_audit";
}

void agentPlans::runItemKind(const base::context& ctx, const planItem& item, const grant::Set& set) {
  if (item.kind == "config") runConfig(item, set);
  if (item.kind == "file_meta") a_.files->runFileMeta(ctx, item, set);
  if (item.kind == "file_grep") a_.files->runFileGrep(ctx, item, set);
  if (item.kind == "registry") a_.files->runRegistry(ctx, item, set);
  if (item.kind == "registry_acl") a_.files->runRegistryACL(ctx, item, set);
  if (item.kind == "effective_access") {
    if (item.source && item.source->kind == "registry")
      a_.files->runRegistryAccess(ctx, item, set);
    else
      a_.files->runEffectiveAccess(ctx, item, set);
  }
  if (item.kind == "log_reader") a_.logs->runLogReader(ctx, item, set);
  if (item.kind == "probe") a_.probes->runProbe(ctx, item, set);
  if (item.kind == "local_probe") a_.probes->runLocalProbe(ctx, item, set);
  if (item.kind == "ldap") a_.events->runLDAP(ctx, item, set);
  if (item.kind == "object_audit") a_.events->runObjectAudit(ctx, item, set);
}

obsItem toObsItem(const planItem& it) {
  obsItem o;
  o.id = it.id;
  o.kind = it.kind;
  o.pack = it.pack;
  o.packVersion = it.pack_version;
  o.planVersion = it.planVersion;
  o.watchPoint = it.watch_point;
  o.sourceRef = it.source_ref;
  o.hasSource = it.source.has_value();
  o.extraMask = it.extraMasks();
  o.readWith = it.read_with;
  o.book = it.book;
  o.stamp = it.stamp;
  o.batchAt = it.batchAt;
  if (it.startedAt != base::Time{}) o.startedAt = it.startedAt;
  o.waited = it.waited;
  o.task = obsTaskOf(it.task);
  return o;
}

void agentPlans::runConfig(const planItem& item, const grant::Set& set) {
  obsHub* hub = obsHubOf(a_);
  if (!hub) return;
  const planSource empty;
  const planSource& src = item.source ? *item.source : empty;
  const grant::Grant* g = set.find(item.publisher);
  int64_t maxFiles =
      src.limits.max_files >= 1 && src.limits.max_files <= kMostFiles ? src.limits.max_files : kDefaultFiles;
  int64_t maxBytes = src.limits.max_file_bytes >= 1 && src.limits.max_file_bytes <= kMostFileBytes
                         ? src.limits.max_file_bytes
                         : kDefaultFileBytes;
  if (g) {
    if (g->quota.max_files_per_source > 0 && g->quota.max_files_per_source < maxFiles)
      maxFiles = g->quota.max_files_per_source;
    if (g->quota.max_file_bytes > 0 && g->quota.max_file_bytes < maxBytes) maxBytes = g->quota.max_file_bytes;
  }
  auto b = hub->beginObs("config", item.extraMasks());
  b.forItem(toObsItem(item));
  b.fileRevs = true;
  subjectV2 subject;
  subject.instanceKey = item.instance_key;
  base::Time start = a_.clock.now();
  std::string maskKey = b.doc.maskRulesVersion;
  maskKey += '\0';
  maskKey += kMaskPolicy;
  maskKey += '\0';
  maskKey += src.format;
  maskKey += '\0';
  maskKey += src.privacy.secret_file ? "true" : "false";
  for (const auto& m : src.privacy.extra_masks) {
    maskKey += '\0';
    maskKey += m;
  }
  std::string status = "ok", reason;
  std::vector<std::string> missing;
  std::set<std::string> met;
  std::vector<observedFile> records;
  int64_t dueBytes = 0;
  int64_t heldBytes = 0;  // what the files with content add to the line: content, masked entries, record
  bool abandoned = false, full = false, roomMade = false;
  auto addMissing = [&](const std::string& p) {
    if (std::find(missing.begin(), missing.end(), p) == missing.end()) missing.push_back(p);
  };
  auto fileError = [&](const std::string& p, const base::Error& e) {
    if (base::isNotExist(e)) {
      addMissing(p);
      return;
    }
    b.errorf(p + ": " + e.text());
    status = "partial";
    reason = base::isPermission(e) ? "access_denied" : "source_unreadable";
  };
  std::string revPrefix = item.id + std::string(1, '\0');
  for (const auto& path : item.paths()) {
    if (full || abandoned) break;
    if (!path.empty() && subject.path.empty()) subject.path = path;
    // One past the limit, so that the file over it is seen and reported.
    auto files = configMatches(path, src.recursive, src.exclude, size_t(maxFiles) + 1);
    if (files.empty()) {
      if (hasWildcard(path)) {
        addMissing(path);
        continue;
      }
      files.push_back(path);
    }
    for (size_t fi = 0; fi < files.size(); ++fi) {
      const std::string& f = files[fi];
      if (int64_t(records.size()) >= maxFiles) {
        b.errorf(fmt::format("more than {} files; the rest is not read", maxFiles));
        b.setLimit("files", maxFiles, 0);
        status = "partial";
        reason = "quota_exceeded";
        full = true;
        break;
      }
      auto open = openCanonical(f);
      if (!open) {
        fileError(f, open.error());
        continue;
      }
      std::string clean = base::cleanWindowsPath(f);
      const struct stat* st = &open->info;
      if (S_ISDIR(st->st_mode) || met.count(clean)) continue;
      met.insert(clean);
      if (!g || !g->WithinRoots(open->finalPath)) {
        b.errorf(f + ": outside the publisher's roots");
        status = "partial";
        reason = "permission_boundary";
        continue;
      }
      // Room for the size the file says it has and one byte more, which shows a file that grew
      // past it; the buffer grows while the file goes on, up to one byte over the limit.
      const size_t most = size_t(maxBytes) + 1;
      std::string raw;
      raw.resize(std::min(most, st->st_size > 0 ? size_t(st->st_size) + 1 : size_t{4096}));
      size_t got = 0;
      std::optional<base::Error> readErr;
      for (;;) {
        if (got == raw.size()) {
          if (got >= most) break;
          raw.resize(std::min(most, got * 2));
        }
        ssize_t n = ::read(open->file.fd(), raw.data() + got, raw.size() - got);
        if (n < 0) {
          if (errno == EINTR) continue;
          readErr = base::Error::sys(errno, "read " + f + ": " + base::errnoText(errno));
          break;
        }
        if (n == 0) break;
        got += size_t(n);
      }
      open->file.close();
      raw.resize(got);
      if (readErr) {
        fileError(f, *readErr);
        continue;
      }
      if (int64_t(got) > maxBytes) {
        b.errorf(fmt::format("{}: larger than {} bytes, not read", f, maxBytes));
        b.setLimit("bytes", maxBytes, 0);
        status = "partial";
        reason = "quota_exceeded";
        continue;
      }
      std::string key = revPrefix + clean;
      revObserved ob;
      if (!commitUnder(item, [&] { ob = hub->revs.observe(key, raw, maskKey, start); })) {
        abandoned = true;
        break;
      }
      observedFile rec;
      rec.path = clean;
      rec.realPath = open->finalPath;
      rec.requestedAs = path;
      rec.sourceRevision = ob.revision;
      rec.bytes = int64_t(got);
      if (!ob.sendAgain) {
        rec.status = "unchanged";
        rec.fileClass = ob.lastClass;
        rec.rawChanged = rawChange::no;
        records.push_back(std::move(rec));
        continue;
      }
      rec.status = "ok";
      rec.rawChanged = ob.changed;
      if (src.format == "binary") {
        if (!commitUnder(item, [&] { hub->revs.sent(key, maskKey, "binary", start); })) {
          abandoned = true;
          break;
        }
        rec.fileClass = "binary";
        rec.encoding = "bytes";
        rec.maskCoverage = "none";
        rec.contentSHA256 = sha256Hex(raw);
        dueBytes += int64_t(got);
        records.push_back(std::move(rec));
        continue;
      }
      // The content one observation holds is bounded as the observation itself is: a file that
      // would pass it waits for a later run, when the files before it are unchanged.
      auto overfull = [&](int64_t more) {
        if (heldBytes + more <= kObservationMaxBytes) return false;
        b.errorf(fmt::format("{}: not read, the observation would hold more than {} bytes of content", f,
                             kObservationMaxBytes));
        b.setLimit("size", kObservationMaxBytes, 0);
        status = "partial";
        reason = "quota_exceeded";
        return true;
      };
      if (overfull(int64_t(got))) continue;
      size_t summariesBefore = b.o.Summaries().size();
      auto fc = b.fileContentMoved(int64_t(records.size()), open->finalPath, std::move(raw), src.format,
                                   src.privacy.secret_file);
      // The first file with secrets foretells the files after it: room for as many summaries
      // each, and an eighth more, is made once.
      if (size_t made = b.o.Summaries().size() - summariesBefore; !roomMade && made > 0) {
        roomMade = true;
        size_t left = std::min(files.size() - fi - 1, size_t(maxFiles) - records.size() - 1);
        b.roomForSummaries(made * left + made * left / 8);
      }
      // A file's masked entries go in the same line as its content, and a file of many secrets
      // has more of them than content; a file left out takes its entries with it.
      int64_t cost =
          fc.err ? 0 : int64_t(jsonTextBytes(fc.content)) + b.summaryBytes(summariesBefore) + kFileRecordGuess;
      if (fc.err || overfull(cost)) {
        b.o.Retain(summariesBefore, [](const mask::Summary&) { return false; });
        if (!fc.err) continue;
        b.errorf(f + ": " + fc.err->text());
        status = "partial";
        reason = "masked";
        continue;
      }
      if (!commitUnder(item, [&] { hub->revs.sent(key, maskKey, fc.fileClass, start); })) {
        abandoned = true;
        break;
      }
      rec.fileClass = fc.fileClass;
      rec.maskCoverage = fc.coverage;
      rec.encoding = fc.encoding;
      rec.content = std::move(fc.content);
      rec.contentSHA256 = sha256Hex(rec.content);
      heldBytes += cost;
      dueBytes += int64_t(got);
      records.push_back(std::move(rec));
    }
  }
  if (abandoned) return;
  b.doc.confirmedAt = b.doc.collectedAt;
  if (!subject.empty()) b.doc.subject = subject;
  bj::array miss;
  for (const auto& m : missing) miss.emplace_back(m);
  b.doc.data = bj::object{{"missing", std::move(miss)}};
  b.doc.files = std::move(records);
  // The bound above counts a file's record by a guess. Near the bound the line is measured, and
  // files come off its end until it fits: a line over the bound would go as an error in place of
  // every file, each of them taken as sent. A file taken off is forgotten by the revision book
  // below, so the next run reads it anew.
  int64_t others = 0;
  for (const auto& r : b.doc.files) others += r.content.empty() ? kFileRecordGuess : 0;
  if (heldBytes + others > kObservationMaxBytes - kNearBound) {
    while (!b.doc.files.empty() && b.lineBytes() > kObservationMaxBytes - kSealSlack) {
      const auto idx = int64_t(b.doc.files.size() - 1);
      b.o.Retain(0, [idx](const mask::Summary& s) { return s.file != idx; });
      b.errorf(b.doc.files.back().path + ": not sent, the observation would pass " +
               std::to_string(kObservationMaxBytes) + " bytes");
      b.doc.files.pop_back();
      b.setLimit("size", kObservationMaxBytes, 0);
      status = "partial";
      reason = "quota_exceeded";
    }
  }
  if (b.doc.files.empty() && status == "partial") status = "error";
  std::set<std::string> keep;
  for (const auto& r : b.doc.files) keep.insert(revPrefix + r.path);
  if (!commitUnder(item, [&] { hub->revs.keepOnly(item.id, keep); })) return;
  b.doc.status = status;
  b.doc.reasonCode = reason;
  int64_t nfiles = int64_t(b.doc.files.size());
  b.emit();
  a_.Log.info("config observation", {{"item", item.id}, {"files", nfiles}, {"status", status}, {"bytes", dueBytes}});
}

}  // namespace halvarine::agent
