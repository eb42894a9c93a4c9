/*
 * Builds one observation that tells whether the objects an item names carry audit entries.
 * runObjectAuditWith picks a branch by the source kind, reads each object's audit list through a
 * saclReader and collects the results in an auditRun. finish then derives status, reason and the
 * overall audited flag from what was collected and emits it. A refusal that concerns the item as a
 * whole leaves early through endWith instead, without objects. Errors are told apart by identity
 * with errObjectMissing and errPermission, so readers must return those very errors and not merely
 * the same text.
 */
#include "internal/agent/events/objaudit.h"

#include <sys/stat.h>

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/access.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/events/ldap.h"
#include "internal/agent/events/ldapitem.h"
#include "internal/agent/files/effaccess.h"
#include "internal/agent/plan/admithelpers.h"
#include "internal/agent/registry/regread.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"
#include "internal/platform/principals.h"
#include "internal/platform/registry.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {

namespace bj = boost::json;
namespace pf = halvarine::platform;

namespace {

// namedSACL compares only with the registry value; any other type is read as a file.
constexpr int kFileObject = 1, kRegistryKeyObject = 4;
// KEY_QUERY_VALUE in the 64-bit view.
constexpr uint32_t kAuditKeyAccess = 0x101;

// Keeps errPermission as the cause, so both is(errPermission()) and base::isPermission hold for
// the result. "Access is denied." becomes "permission denied: Access is denied."
base::Error permissionAround(const std::string& text) {
  return base::Error(errPermission().text() + ": " + text, errPermission());
}

// An absent audit list and an empty one both give no entries: such an object is readable but not
// audited, which is not an error.
std::vector<auditACE> entriesOfSD(std::string_view sd) {
  auto [sacl, present] = saclOfSD(sd);
  if (!present || sacl.empty()) return {};
  return parseAuditACL(sacl);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// One run's objects, error texts and outcome.
struct auditRun {
  bj::array objects;
  std::vector<std::string> errors;
  // Set once an object has been refused, so a run of exactly kAuditObjectsMost objects is not cut.
  bool cut = false;
  std::string status = "ok", reason;

  // Returns false when the object did not fit; the file branch uses that to stop reading.
  bool add(bj::object o) {
    if (objects.size() >= kAuditObjectsMost) {
      cut = true;
      return false;
    }
    objects.emplace_back(std::move(o));
    return true;
  }
  // Carries no "error" member, so finish neither counts the object as read nor as failed.
  bool missing(const std::string& name, std::string_view kind) {
    return add(bj::object{{"object", name}, {"kind", kind}, {"exists", false}});
  }
  // The error text is kept even when the object itself no longer fits. The "error" member holds
  // only a code; finish looks for "access_denied" among these to choose the run's reason.
  bool failed(const std::string& name, std::string_view kind, const base::Error& err) {
    errors.push_back(name + ": " + err.text());
    return add(bj::object{{"object", name},
                          {"kind", kind},
                          {"exists", true},
                          {"error", base::isPermission(err) ? "access_denied" : "source_unreadable"}});
  }
};

bool hasError(const bj::value& o) { return o.as_object().contains("error"); }
bool existsOf(const bj::value& o) {
  const bj::value* e = o.as_object().if_contains("exists");
  return e && e->is_bool() && e->get_bool();
}

// Consumes the run: its objects are moved into the emitted data. The steps depend on their order,
// since each later one may override the status and reason set before it.
void finish(eventHost& h, obsBuilder& b, const planItem& item, auditRun& run, const bj::object& subject) {
  // anyRead is needed because allAudited stays true when nothing was read; a run of missing
  // objects must not report audited.
  bool anyRead = false, allAudited = true;
  for (const auto& o : run.objects) {
    if (!existsOf(o) || hasError(o)) continue;
    anyRead = true;
    const bj::value* a = o.as_object().if_contains("audited");
    if (!a || !a->is_bool() || !a->get_bool()) allAudited = false;
  }
  // Applies only while the status is still "ok", so a "permission_boundary" set by the file branch
  // keeps its place. One denied object is enough to make the reason "access_denied".
  if (!run.errors.empty() && run.status == "ok") {
    bool denied = std::any_of(run.objects.begin(), run.objects.end(), [](const bj::value& o) {
      const bj::value* e = o.as_object().if_contains("error");
      return e && e->is_string() && e->get_string() == "access_denied";
    });
    run.status = "partial";
    run.reason = denied ? "access_denied" : "source_unreadable";
  }
  // The object limit outranks any earlier reason.
  if (run.cut) {
    run.errors.push_back(
        fmt::format("more than {} objects; the first {} are read", kAuditObjectsMost, kAuditObjectsMost));
    run.status = "partial";
    run.reason = "quota_exceeded";
  }
  // With no object free of errors, partial becomes error. This also holds for an empty list: a
  // single path outside the roots leaves 0 objects and ends as "error" with "permission_boundary".
  // A missing object has no error, so one beside a denied object keeps the run partial.
  if (run.status == "partial" && run.reason != "quota_exceeded" &&
      std::none_of(run.objects.begin(), run.objects.end(), [](const bj::value& o) { return !hasError(o); }))
    run.status = "error";
  // Taken before the move on the next line empties the array.
  int64_t count = int64_t(run.objects.size());
  bj::object data{{"objects", std::move(run.objects)}, {"count", count}, {"audited", anyRead && allAudited}};
  if (!run.errors.empty()) {
    bj::array errs;
    for (size_t i = 0; i < run.errors.size() && i < kAuditErrorsMost; ++i) errs.emplace_back(run.errors[i]);
    data["errors"] = std::move(errs);
  }
  (void)emitSmallVia(h, b, run.status, run.reason, subject, std::move(data), std::nullopt);
  h.log().info("object_audit observation", {{"item", item.id}, {"objects", count}, {"status", run.status}});
}

// Ends a run that has no object list to report. data may bring further members, such as the base
// of a directory source.
void endWith(eventHost& h, obsBuilder& b, const bj::object& subject, std::string_view status, std::string_view reason,
             const std::string& error, bj::object data = {}) {
  data["error"] = error;
  (void)emitSmallVia(h, b, status, reason, subject, std::move(data), std::nullopt);
}

}  // namespace

// One static instance for the whole process, so callers can recognise it with is().
const base::Error& errObjectMissing() {
  static const base::Error e("object does not exist");
  return e;
}

const base::Error& errPermission() {
  static const base::Error e = base::Error::sys(EACCES, "permission denied");
  return e;
}

// Errors of neither class pass through unchanged and are later reported as "source_unreadable".
base::Error saclError(const base::Error& err) {
  if (base::isNotExist(err)) return errObjectMissing();
  if (base::isPermission(err)) return permissionAround(err.text());
  return err;
}

base::Result<std::vector<auditACE>> namedSACL(const std::string& name, int objectType) {
  auto sd = objectType == kRegistryKeyObject ? pf::registry::system().namedSecurity(name, pf::SACL_SECURITY_INFORMATION)
                                             : pf::namedFileSecurity(name, pf::SACL_SECURITY_INFORMATION);
  if (!sd) return base::fail(saclError(sd.error()));
  return entriesOfSD(*sd);
}

base::Result<std::vector<auditACE>> winSACLReader::file(const std::string& path) {
  return namedSACL(path, kFileObject);
}

// Opens the key first to learn whether it exists, then reads the audit list by object name. A
// refused open is not final, because the read by name may still succeed; other open errors are.
base::Result<std::vector<auditACE>> winSACLReader::registry(const std::string& key) {
  auto split = splitRegistryPath(key);
  if (!split) return base::fail("not a registry path");
  auto hive = hiveKey(split->hive);
  if (!hive) return base::fail("not a registry path");
  if (auto k = pf::registry::system().open(*hive, split->subkey, kAuditKeyAccess); !k) {
    if (base::isNotExist(k.error())) return base::fail(errObjectMissing());
    if (!base::isPermission(k.error())) return base::fail(k.error());
  }
  // A bare hive gets no trailing backslash.
  auto name = regObjectName(split->hive + (split->subkey.empty() ? "" : "\\" + split->subkey));
  if (!name) return base::fail(name.error());
  return namedSACL(*name, kRegistryKeyObject);
}

// The caller tells three failures apart: errObjectMissing means a missing object, an error with a
// reason ends the run, and an error with an empty reason is a failure of this one object. From the
// search on, the result carries the resolved base.
directorySACL winSACLReader::directory(const base::context& ctx, const std::string& base) {
  if (domain_.empty()) return {base, {}, "not_applicable", base::Error("host is not domain-joined")};
  auto conn = ldapConnect("");
  if (!conn) return {base, {}, "ldap_unreachable", conn.error()};
  auto dse = conn->rootDSE();
  if (!dse) return {base, {}, "ldap_unreachable", base::wrap("rootDSE", dse.error())};
  std::string resolved = resolveLDAPBase(base, *dse);
  // A brace left after resolving means a placeholder without a value, so no search is sent.
  if (resolved.find('{') != std::string::npos)
    return {base, {}, "not_found", base::Error("unresolved placeholder in base")};
  auto found = conn->pagedSearch(ctx, resolved, pf::kLdapScopeBase, "(objectClass=*)", {"nTSecurityDescriptor"}, 1,
                                 kSDFlagsSACL);
  if (!found) {
    // LDAP result 0x20 is noSuchObject. It is recognised by the error's text, so this depends on
    // how the search words its errors.
    if (found.error().text().find("rc=0x20") != std::string::npos) return {resolved, {}, "", errObjectMissing()};
    return {resolved, {}, "", found.error()};
  }
  if (found->entries.empty()) return {resolved, {}, "", errObjectMissing()};
  // LDAP attribute names ignore case.
  for (const auto& a : found->entries.front().Attrs)
    if (base::asciiEqualFold(a.Name, "nTSecurityDescriptor") && !a.Vals.empty())
      return {resolved, entriesOfSD(a.Vals.front()), "", std::nullopt};
  return {resolved, {}, "", permissionAround("no nTSecurityDescriptor returned (SACL not readable by this account)")};
}

// trusteeOf gives back the SID text when it finds no name, which is turned into "" here. Text that
// does not parse as a SID also gives "".
std::string accountNameOfSID(std::string_view sid) {
  auto parsed = pf::securityId::parse(sid);
  if (!parsed) return "";
  // Held in a local because trusteeOf is given a pointer into it.
  std::string bytes = parsed->bytes();
  std::string name = trusteeOf(reinterpret_cast<const uint8_t*>(bytes.data()));
  return name == sid ? "" : name;
}

void runObjectAuditWith(eventHost& h, const base::context& ctx, saclReader& reader, const planItem& item,
                        const grant::Set& grants) {
  auto b = h.beginObs(item.kind, &item);
  if (!b) return;
  // Stands in for an item without a source, so src always refers to a live object.
  const planSource none;
  const planSource& src = item.source ? *item.source : none;
  bj::object subject;
  if (!item.instance_key.empty()) subject["instance_key"] = item.instance_key;
  auditRun run;
  if (src.kind == "file") {
    std::vector<std::string> paths = item.paths();
    subject["resource"] = joined(paths);
    // Counts the listed paths before patterns expand; the matches are bounded by kAuditObjectsMost
    // instead.
    if (paths.size() > kAuditPathsMost)
      return endWith(h, *b, subject, "error", "invalid_value",
                     fmt::format("{} paths; object_audit reads at most {}", paths.size(), kAuditPathsMost));
    // Without a grant for the publisher, every existing path counts as outside the roots.
    const grant::Grant* g = grants.find(item.publisher);
    bool stop = false;
    for (const auto& path : paths) {
      if (stop) break;
      std::vector<std::string> candidates{path};
      if (path.find_first_of("*?") != std::string::npos) {
        auto matches = accessGlobFold(path);
        // A bad pattern ends the whole run, and objects gathered from earlier paths are not
        // reported.
        if (!matches)
          return endWith(h, *b, subject, "error", "invalid_value",
                         "path pattern " + path + ": " + matches.error().text());
        // The pattern itself is reported as the missing object, with an empty kind since nothing
        // tells what it would have been.
        if (matches->empty()) {
          (void)run.missing(path, "");
          continue;
        }
        candidates = std::move(*matches);
      }
      for (const auto& c : candidates) {
        auto st = pf::statPath(c, false);
        if (!st && base::isNotExist(st.error())) {
          if (!run.missing(c, "")) {
            stop = true;
            break;
          }
          continue;
        }
        std::string kind = st && S_ISDIR(st->st_mode) ? "directory" : "file";
        auto final = canonicalPath(c);
        // Falls back to the path as listed when no canonical one can be had.
        std::string judged = final ? *final : c;
        // Adds an error text but no object, so the path does not appear in the count. Setting the
        // status here keeps finish from choosing another reason.
        if (!g || !g->WithinRoots(judged)) {
          run.errors.push_back(c + ": outside the publisher's roots");
          run.status = "partial";
          run.reason = "permission_boundary";
          continue;
        }
        // Other stat errors wait until after the roots check, so a path outside the roots gets
        // only the boundary error.
        if (!st) {
          (void)run.failed(c, kind, st.error());
          continue;
        }
        auto entries = reader.file(c);
        // An object that vanishes after the stat is reported as failed, not as missing.
        if (!entries) {
          (void)run.failed(c, kind, entries.error());
          continue;
        }
        // The flag also ends the outer loop, which the break alone would not.
        if (!run.add(summarizeAudit(c, kind, *entries))) {
          stop = true;
          break;
        }
      }
    }
  } else if (src.kind == "registry") {
    subject["resource"] = joined(src.keys);
    for (const auto& key : src.keys) {
      auto entries = reader.registry(key);
      if (!entries) {
        if (entries.error().is(errObjectMissing()))
          (void)run.missing(key, "registry_key");
        else
          (void)run.failed(key, "registry_key", entries.error());
        continue;
      }
      (void)run.add(summarizeAudit(key, "registry_key", *entries));
    }
  } else if (src.kind == "ldap") {
    std::string base = src.ldap ? src.ldap->base : std::string();
    directorySACL d = reader.directory(ctx, base);
    // Must come before the other error branches, which would otherwise report a missing object as
    // a failure.
    if (d.err && d.err->is(errObjectMissing())) {
      (void)run.missing(base, "directory_object");
    } else if (d.err && !d.reason.empty()) {
      return endWith(h, *b, subject, d.reason == "not_applicable" ? "unsupported" : "error", d.reason, d.err->text(),
                     bj::object{{"base", base}});
    } else if (d.err) {
      (void)run.failed(d.base, "directory_object", *d.err);
    } else {
      (void)run.add(summarizeAudit(d.base, "directory_object", d.entries));
    }
  } else {
    return endWith(h, *b, subject, "error", "invalid_value", "object_audit cannot read a " + src.kind + " source");
  }
  finish(h, *b, item, run, subject);
}

void runObjectAudit(eventHost& h, const base::context& ctx, const planItem& item, const grant::Set& grants) {
  // Must precede the reads: without this privilege, Windows refuses audit lists with error 1314.
  enableSecurityPrivilege();
  winSACLReader reader(h.domainName());
  runObjectAuditWith(h, ctx, reader, item, grants);
}

}  // namespace halvarine::agent
