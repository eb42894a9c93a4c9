/*
 * Evaluates which operations a principal may perform on the files an item names and emits the
 * verdicts as one observation. accessRun checks the item, expands patterns into candidate paths,
 * resolves each object to its final path, compares that with the publisher's roots and then asks
 * an evaluator built by a factory. A single existing path without a pattern gives one flat result;
 * other items give a row per evaluated file plus the paths that matched nothing. The access engine
 * is reached through the evaluator that authzEvaluator builds, so another method can supply its
 * own factory and share the rest.
 */
#include "internal/agent/files/effaccess.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/plan/paths.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

const std::vector<std::string>& defaultOperations() {
  static const std::vector<std::string> ops = {"read", "write", "execute", "delete"};
  return ops;
}

// Only * and ? make a pattern. A path such as "a[1].txt" is a plain name here, and accessGlobFold
// escapes the bracket to agree with that.
bool hasPattern(std::string_view p) { return p.find_first_of("*?") != std::string_view::npos; }

// A status read (the final link itself) that says the path names nothing.
bool namesNothing(const std::string& path) {
  // Other failures, such as a refused status read, do not count as absence. The path then stays a
  // candidate and its trouble is reported by the evaluation instead of being listed as missing.
  auto st = platform::statPath(path, false);
  return !st && base::isNotExist(st.error());
}

// What the roots are judged on and the descriptor read through: the canonical open, else (it was
// refused, say for lack of access) an attribute-only open of the final object, else the path as
// written, without a handle.
struct resolvedObject {
  std::string rootsPath;
  fileHandle handle;
};

resolvedObject resolveObject(const std::string& path) {
  auto c = openCanonical(path);
  if (c) return {std::move(c->finalPath), std::move(c->file)};
  if (auto fd = platform::openForAttributes(path, true)) {
    fileHandle h(*fd);
    if (auto final = finalPathByHandle(h.fd())) return {std::move(*final), std::move(h)};
  }
  return {path, fileHandle()};
}

// The reason of a failed evaluation, by the error's kind.
std::string reasonOf(const base::Error& e) {
  if (e.is(errPrincipalUnresolved())) return "not_found";
  if (base::isPermission(e)) return "access_denied";
  return "source_unreadable";
}

// Keys from the second object replace equal ones in the first, so an evaluator's extra values win
// over the common fields.
void merge(bj::object& into, const bj::object& from) {
  for (const auto& kv : from) into[kv.key()] = kv.value();
}

// One run of an item: its observation, status and reason.
class accessRun {
 public:
  accessRun(fileHost& host, std::string_view method, const accessEvaluatorFactory& factory, const planItem& item,
            const grant::Set& grants, obsBuilder& b)
      : host_(host),
        method_(method),
        factory_(factory),
        item_(item),
        grant_(grants.find(item.publisher)),
        b_(b),
        paths_(item.paths()),
        ops_(item.operations.empty() ? defaultOperations() : item.operations) {
    subject_.instanceKey = item.instance_key;
    subject_.principal = item.principal;
    subject_.resource = accessResource(paths_);
  }

  void run() {
    const std::string& principal = item_.principal;
    bool anyEmpty = std::any_of(paths_.begin(), paths_.end(), [](const std::string& p) { return p.empty(); });
    // A "{" left in the principal is taken as an unfilled placeholder. Such an item is reported as
    // unsupported with a missing precondition, before the file system is touched.
    if (principal.empty() || principal.find('{') != std::string::npos || paths_.empty() || anyEmpty) {
      b_.errorf("principal or resource unresolved");
      finish("unsupported", "precondition_missing", {{"principal", principal}, {"resource", subject_.resource}});
      return;
    }
    // Too many paths reject the whole item, whereas too many matching files are merely cut in
    // rows.
    if (paths_.size() > kAccessPathsMost) {
      b_.errorf(fmt::format("{} paths; effective_access evaluates at most {}", paths_.size(), kAccessPathsMost));
      finish("error", "invalid_value", {{"method", method_}});
      return;
    }
    // A single path that names nothing is deliberately not "single": it takes the loop below,
    // lands in missing and ends as ok with matched 0.
    bool single = paths_.size() == 1 && !hasPattern(paths_[0]) && !namesNothing(paths_[0]);
    std::optional<resolvedObject> one;
    if (single) {
      one = resolveObject(paths_[0]);
      if (!withinRoots(one->rootsPath)) {
        b_.errorf("resource outside the publisher's roots");
        finish("error", "permission_boundary", {{"resource", paths_[0]}});
        return;
      }
    }
    // Candidates are not made unique. If "a*" and "*.txt" both match a.txt, it counts twice in
    // matched and gets two rows.
    std::vector<std::string> candidates, missing;
    for (const auto& p : paths_) {
      if (!hasPattern(p)) {
        if (namesNothing(p))
          missing.push_back(p);
        else
          candidates.push_back(p);
        continue;
      }
      auto matches = accessGlobFold(p);
      if (!matches) {
        b_.errorf("resource pattern " + p + ": " + matches.error().text());
        finish("error", "invalid_value", {{"method", method_}});
        return;
      }
      // The pattern itself is recorded when nothing matches, so the reader can see which request
      // came back empty.
      if (matches->empty()) missing.push_back(p);
      candidates.insert(candidates.end(), matches->begin(), matches->end());
    }
    // With nothing to evaluate the factory is not called at all, and the result is a success with
    // no rows.
    if (candidates.empty()) {
      finish("ok", "", rowData(0, {}, missing));
      return;
    }
    // One evaluator serves all candidates of the item, so the factory runs once however many files
    // match.
    accessEvaluator evaluate = factory_(principal, ops_);
    if (single) {
      // The handle is the one opened for the roots check, so evaluation can work on the object
      // that was judged rather than look its name up again. one is always set here, because single
      // did not change since it was filled.
      accessEvaluation ev = evaluate(accessObject{paths_[0], one->handle.fd()});
      if (ev.err) {
        b_.errorf(ev.err->text());
        finish("error", ev.reason, {{"method", method_}});
        host_.log().warn("effective access", {{"item", item_.id}, {"err", ev.err->text()}});
        return;
      }
      // The text for the log must be made before the operations are moved into the data on the
      // next line.
      std::string ops = bj::serialize(ev.operations);
      bj::object data{{"method", method_}, {"resource", paths_[0]}, {"operations", std::move(ev.operations)}};
      merge(data, ev.extra);
      finish("ok", "", std::move(data));
      host_.log().info("effective access",
                       {{"item", item_.id}, {"principal", principal}, {"resource", paths_[0]}, {"ops", ops}});
      return;
    }
    rows(evaluate, candidates, missing);
  }

 private:
  // A publisher without a grant has a null grant_, so no path is within its roots.
  bool withinRoots(const std::string& path) const { return grant_ && grant_->WithinRoots(path); }

  // The first reason wins and later ones do not replace it: a run cut by quota_exceeded that then
  // meets a file with access_denied stays partial with quota_exceeded.
  void degrade(const std::string& reason) {
    if (status_ != "ok") return;
    status_ = "partial";
    reason_ = reason;
  }

  bj::object rowData(int64_t matched, bj::array rows, const std::vector<std::string>& missing) {
    return bj::object{{"method", method_},
                      {"paths", textArray(paths_)},
                      {"matched", matched},
                      {"rows", std::move(rows)},
                      {"missing", textArray(missing)}};
  }

  // Evaluates each candidate on its own, so a failing file yields an error row and a partial
  // status while the others still get verdicts. The list is taken by value because it may be
  // shortened here.
  void rows(const accessEvaluator& evaluate, std::vector<std::string> candidates,
            const std::vector<std::string>& missing) {
    // Counted before the cut and before the roots check, so matched can be larger than the number
    // of rows.
    int64_t matched = int64_t(candidates.size());
    if (candidates.size() > kAccessFilesMost) {
      b_.errorf(fmt::format("{} files match; the first {} are evaluated", candidates.size(), kAccessFilesMost));
      b_.setLimit("files", int64_t(kAccessFilesMost), matched);
      degrade("quota_exceeded");
      candidates.resize(kAccessFilesMost);
    }
    bj::array out;
    // Files outside the roots are counted but not named, neither in a row nor in the error text.
    int64_t outside = 0;
    for (const auto& path : candidates) {
      resolvedObject obj = resolveObject(path);
      if (!withinRoots(obj.rootsPath)) {
        ++outside;
        continue;
      }
      accessEvaluation ev = evaluate(accessObject{path, obj.handle.fd()});
      bj::object row{{"principal", item_.principal}, {"path", path}};
      if (ev.err) {
        row["status"] = "error";
        row["reason_code"] = ev.reason;
        b_.errorf(path + ": " + ev.err->text());
        degrade(ev.reason);
      } else {
        row["status"] = "ok";
        row["operations"] = std::move(ev.operations);
        merge(row, ev.extra);
      }
      out.emplace_back(std::move(row));
    }
    if (outside > 0) {
      b_.errorf(fmt::format("{} matching files outside the publisher's roots are not listed", outside));
      // Without a single row the run is an error; with at least one, the files left out make it
      // partial at most.
      if (out.empty()) {
        finish("error", "permission_boundary", {{"method", method_}});
        return;
      }
      degrade("permission_boundary");
    }
    // The size must be read before out is moved into the data, because the log line needs it
    // afterwards.
    int64_t rowCount = int64_t(out.size());
    finish(status_, reason_, rowData(matched, std::move(out), missing));
    host_.log().info("effective access", {{"item", item_.id},
                                          {"principal", item_.principal},
                                          {"paths", int64_t(paths_.size())},
                                          {"rows", rowCount},
                                          {"matched", matched}});
  }

  void finish(std::string_view status, std::string_view reason, bj::object data) {
    emitAccess(host_, b_, subject_, status, reason, std::move(data));
  }

  fileHost& host_;
  std::string method_;
  const accessEvaluatorFactory& factory_;
  const planItem& item_;
  const grant::Grant* grant_;
  obsBuilder& b_;
  std::vector<std::string> paths_;
  std::vector<std::string> ops_;
  subjectV2 subject_;
  std::string status_ = "ok", reason_;
};

}  // namespace

std::string accessResource(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

bj::array textArray(const std::vector<std::string>& texts) {
  bj::array a;
  for (const auto& s : texts) a.emplace_back(s);
  return a;
}

// Fills in the outcome and emits the builder's document. The time of collection also serves as the
// time of confirmation, and an empty subject is left out.
void emitAccess(fileHost& host, obsBuilder& b, const subjectV2& subject, std::string_view status,
                std::string_view reason, bj::object data) {
  b.doc.status = std::string(status);
  b.doc.reasonCode = std::string(reason);
  b.doc.confirmedAt = b.doc.collectedAt;
  if (!subject.empty()) b.doc.subject = subject;
  b.doc.data = std::move(data);
  host.emit(b);
}

// An operation may need several bits: "write" is 0x6, that is 0x2 and 0x4 together.
const std::vector<std::pair<std::string, uint32_t>>& accessOperationBits() {
  static const std::vector<std::pair<std::string, uint32_t>> table = {
      {"read", 0x1},          {"write", 0x6},          {"execute", 0x20},        {"delete", 0x10000},
      {"delete_child", 0x40}, {"write_dacl", 0x40000}, {"write_owner", 0x80000}, {"full", 0x1F01FF},
  };
  return table;
}

// An operation is allowed only if all its bits are granted. With granted 0x3, "read" (0x1) is
// allow, but "write" (0x6) is deny because 0x3 & 0x6 is just 0x2. A name that the table lacks
// stays "unknown" rather than becoming a denial.
bj::object accessVerdicts(uint32_t granted, const std::vector<std::string>& operations) {
  bj::object out;
  for (const auto& op : operations) {
    std::string_view verdict = "unknown";
    for (const auto& [name, bits] : accessOperationBits())
      if (name == op) verdict = (granted & bits) == bits ? "allow" : "deny";
    out[op] = verdict;
  }
  return out;
}

// Returns the paths that match, sorted so that the order of rows and the cut at the file limit do
// not depend on the order of the folder. A malformed pattern is an error, while no match is an
// empty list.
base::Result<std::vector<std::string>> accessGlobFold(std::string_view path) {
  std::string_view last = path;
  if (size_t cut = path.find_last_of("\\/"); cut != std::string_view::npos) last = path.substr(cut + 1);
  std::string pat;
  // Each "[" becomes "[[]", a class that holds just the bracket, so "a[1]*" is checked as
  // "a[[]1]*" and the bracket stands for itself.
  for (char c : base::toLower(last)) pat += c == '[' ? std::string("[[]") : std::string(1, c);
  // Matching against an empty name serves purely to test the syntax; whether it matched is
  // ignored.
  if (auto m = base::pathMatch(pat, ""); !m) return base::fail(m.error());
  if (!hasPattern(path)) {
    if (platform::statPath(path, false)) return std::vector<std::string>{std::string(path)};
    return std::vector<std::string>{};
  }
  std::vector<std::string> out = globFold(path, true);
  std::sort(out.begin(), out.end());
  return out;
}

// The engine is captured by reference and must outlive the evaluators, while the principal and
// operations are copied into each one. A failure fills reason and err and leaves the operations
// empty, so callers must look at err first.
accessEvaluatorFactory authzEvaluator(authzEngine& engine) {
  return [&engine](const std::string& principal, const std::vector<std::string>& operations) -> accessEvaluator {
    return [&engine, principal, operations](const accessObject& object) {
      accessEvaluation ev;
      auto grant = engine.effectiveAccess(principal, object);
      if (!grant) {
        ev.reason = reasonOf(grant.error());
        ev.err = grant.error();
        return ev;
      }
      ev.operations = accessVerdicts(grant->mask, operations);
      // The mask is padded to eight hex digits, so 0x1 appears as 0x00000001.
      ev.extra =
          bj::object{{"granted_mask", fmt::format("0x{:08x}", grant->mask)}, {"principal_domain", grant->domain}};
      if (!grant->added.empty()) ev.extra["logon_groups"] = textArray(grant->added);
      return ev;
    };
  };
}

void runEffectiveAccessWith(fileHost& host, const base::context&, std::string_view method,
                            const accessEvaluatorFactory& factory, const planItem& item, const grant::Set& grants) {
  auto b = host.beginObs("effective_access", item);
  // Without a builder the run stops here, before anything is evaluated or emitted.
  if (!b) return;
  accessRun(host, method, factory, item, grants, *b).run();
}

void runEffectiveAccess(fileHost& host, authzEngine& engine, const base::context& ctx, const planItem& item,
                        const grant::Set& grants) {
  runEffectiveAccessWith(host, ctx, kAuthzMethod, authzEvaluator(engine), item, grants);
}

}  // namespace halvarine::agent
