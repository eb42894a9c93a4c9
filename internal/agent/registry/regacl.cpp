/*
 * Turns the security descriptor of a registry key into rows and reports them. The readers
 * translate the path with regObjectName and ask namedSecurity for one part of the descriptor:
 * owner, DACL or SACL. runRegistryACL hands its observation to aclRun, which probes each key by
 * opening it, collects the three parts and settles the status after the last key. An unreadable
 * DACL fails the key, while an unreadable SACL leaves the status alone and shows as "unknown".
 */
#include "internal/agent/registry/regacl.h"

#include <cstdint>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/access.h"
#include "internal/agent/plan/admithelpers.h"
#include "internal/agent/registry/regread.h"
#include "internal/agent/registry/regrun.h"
#include "internal/platform/principals.h"
#include "internal/platform/registry.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

constexpr uint8_t kAllowType = 0, kDenyType = 1, kAuditType = 2;

// fmt prints a uint8_t as a number, not a character, so type 17 gives "other:17".
std::string otherType(uint8_t type) { return fmt::format("other:{}", type); }

std::string sidText(const uint8_t* sid) {
  auto s = platform::securityId::fromBytes(sid, SIZE_MAX);
  return s ? s->str() : std::string();
}

// The fields every row takes from its entry; the type and the writing flag are the list's own.
aclRow rowOf(const aceEntry& e) {
  aclRow r;
  r.Trustee = trusteeOf(e.sid);
  r.SID = sidText(e.sid);
  r.Rights = rightsOf(e.mask).first;
  // The mask as stored, generic rights not mapped: an entry of GA shows 0x10000000 here while
  // Rights reads "full".
  r.Mask = fmt::format("0x{:08x}", e.mask);
  r.Inherited = (e.flags & platform::kAceInherited) != 0;
  r.InheritOnly = (e.flags & platform::kAceInheritOnly) != 0;
  return r;
}

// The descriptor of a key by its registry path, holding what info asks for.
base::Result<std::string> keySecurity(std::string_view path, uint32_t info) {
  auto name = regObjectName(path);
  if (!name) return base::fail(name.error());
  return platform::registry::system().namedSecurity(*name, info);
}

}  // namespace

base::Result<std::vector<aclRow>> registryACLEntries(std::string_view path) {
  auto sd = keySecurity(path, platform::DACL_SECURITY_INFORMATION);
  if (!sd) return base::fail(sd.error());
  const uint8_t* dacl = platform::daclOf(*sd);
  // No DACL means no restriction, and the row spells that out. A DACL that is present but has no
  // entries is the opposite case, granting nobody, and leaves the loop below with no rows.
  if (!dacl) {
    aclRow everyone;
    everyone.Trustee = "Everyone";
    everyone.SID = "S-1-1-0";
    everyone.Type = "allow";
    everyone.Rights = "full";
    everyone.Mask = "0x000f003f";
    everyone.CanWrite = true;
    return std::vector<aclRow>{everyone};
  }
  std::vector<aclRow> rows;
  for (const aceEntry& e : aceEntries(dacl)) {
    aclRow r = rowOf(e);
    r.Type = e.typ == kAllowType   ? "allow"
             : e.typ == kDenyType  ? "deny"
             : e.typ == kAuditType ? "audit"
                                   : otherType(e.typ);
    // A deny or audit entry may name a writing right but does not grant it: a deny of 0x2
    // (set_value) gets CanWrite false.
    r.CanWrite = rightsOf(e.mask).second && e.typ == kAllowType;
    rows.push_back(std::move(r));
  }
  return rows;
}

base::Result<std::vector<aclRow>> registrySACLEntries(std::string_view path) {
  auto name = regObjectName(path);
  if (!name) return base::fail(name.error());
  // A SACL can be read only with this privilege enabled, so the call has to come before
  // namedSecurity. If the token does not hold it, namedSecurity fails and its error goes to the
  // caller. A path without an object name has already returned.
  enableSecurityPrivilege();
  auto sd = platform::registry::system().namedSecurity(*name, platform::SACL_SECURITY_INFORMATION);
  if (!sd) return base::fail(sd.error());
  std::vector<aclRow> rows;
  const uint8_t* sacl = platform::saclOf(*sd);
  // No SACL is a success with no rows, which lets the caller tell "not audited" from an error.
  if (!sacl) return rows;
  for (const aceEntry& e : aceEntries(sacl)) {
    aclRow r = rowOf(e);
    r.Type = e.typ == kAuditType ? "audit" : otherType(e.typ);
    r.CanWrite = rightsOf(e.mask).second;
    bool success = (e.flags & platform::kAceSuccessfulAccess) != 0,
         failure = (e.flags & platform::kAceFailedAccess) != 0;
    r.AuditType = success && failure ? "both" : success ? "success" : failure ? "failure" : "none";
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string registryOwner(std::string_view path) {
  auto sd = keySecurity(path, platform::OWNER_SECURITY_INFORMATION);
  // The error is dropped: the caller sees an empty owner for a missing key and for a hive that
  // regObjectName refuses alike.
  if (!sd) return "";
  return trusteeOf(platform::ownerOf(*sd));
}

namespace {

bj::object aclObject(const std::string& key, const aclRow& r) {
  return bj::object{{"key", key},
                    {"trustee", r.Trustee},
                    {"trustee_sid", r.SID},
                    {"type", r.Type},
                    {"rights", r.Rights},
                    {"mask", r.Mask},
                    {"inherited", r.Inherited},
                    {"inherit_only", r.InheritOnly},
                    {"can_write", r.CanWrite}};
}

// CanWrite goes out as write_audited, since an audit mask tells what is watched and not what is
// granted. The last two flags are derived from AuditType: "both" sets the two, "none" neither.
bj::object auditObject(const std::string& key, const aclRow& r) {
  bool both = r.AuditType == "both";
  return bj::object{{"key", key},
                    {"trustee", r.Trustee},
                    {"trustee_sid", r.SID},
                    {"type", r.Type},
                    {"rights", r.Rights},
                    {"mask", r.Mask},
                    {"inherited", r.Inherited},
                    {"write_audited", r.CanWrite},
                    {"audit_type", r.AuditType},
                    {"success", both || r.AuditType == "success"},
                    {"failure", both || r.AuditType == "failure"}};
}

// One run of a registry access-list item: the rows and key entries so far.
class aclRun : registryItemRun {
 public:
  using registryItemRun::registryItemRun;

  void run() {
    eachKey([&](const std::string& text, const registryPath& path) { readKey(text, path); });
    // An entry without "error" counts as clean, that of a missing key too. So a missing key beside
    // a denied one stays partial, while a partial run with no clean entry becomes an error.
    bool anyClean = false;
    for (const auto& k : keys_)
      if (!k.as_object().contains("error")) anyClean = true;
    if (status_ == "partial" && !anyClean) status_ = "error";
    // Counted before the arrays are moved into finish; afterwards the log call would find them
    // empty.
    int64_t keyCount = int64_t(keys_.size()), entries = int64_t(acl_.size()), auditEntries = int64_t(audit_.size());
    finish(bj::object{{"acl", std::move(acl_)},
                      {"exists", exists_},
                      {"keys", std::move(keys_)},
                      {"audited", audited_},
                      {"audit", std::move(audit_)}});
    host_.log().info("registry_acl observation", {{"item", item_.id},
                                                  {"keys", keyCount},
                                                  {"entries", entries},
                                                  {"audit_entries", auditEntries},
                                                  {"status", status_}});
  }

 private:
  // The key is opened only to learn whether it exists and may be read, and closed at once: its
  // security is read by name.
  bool opened(const std::string& text, const registryPath& path) {
    auto key = openRegistryPath(path, kRegistryACLAccess);
    if (key) return true;
    const base::Error& e = key.error();
    // A missing key is an answer and not a failure: it gets no error text and leaves the status
    // alone.
    if (base::isNotExist(e)) {
      keys_.emplace_back(bj::object{{"key", text}, {"exists", false}});
      return false;
    }
    b_.errorf(text + ": " + e.text());
    if (base::isPermission(e)) {
      // A refusal shows that the key is there, so exists is true. The other failures say nothing
      // about existence, so the branch below adds no key entry.
      keys_.emplace_back(bj::object{{"key", text}, {"exists", true}, {"error", "access_denied"}});
      exists_ = true;
      failed("access_denied");
    } else {
      failed("source_unreadable");
    }
    return false;
  }

  void readKey(const std::string& text, const registryPath& path) {
    if (!opened(text, path)) return;
    const std::string named = path.hive + "\\" + path.subkey;
    bj::object entry{{"key", text}, {"exists", true}, {"owner", registryOwner(named)}};
    exists_ = true;
    auto dacl = registryACLEntries(named);
    // Without its DACL the key is given up: the SACL is not tried, and the entry carries an error
    // and no audited field.
    if (!dacl) {
      b_.errorf(text + ": acl: " + dacl.error().text());
      std::string_view reason = base::isPermission(dacl.error()) ? "access_denied" : "source_unreadable";
      entry["error"] = reason;
      failed(reason);
      keys_.emplace_back(std::move(entry));
      return;
    }
    for (const auto& r : *dacl) acl_.emplace_back(aclObject(text, r));
    auto sacl = registrySACLEntries(named);
    // failed is not called and the entry gets no error, so a missing privilege costs neither the
    // status nor the DACL rows already added.
    if (!sacl) {
      b_.errorf(text + ": sacl: " + sacl.error().text());
      entry["audited"] = "unknown";
    } else {
      entry["audited"] = !sacl->empty();
      for (const auto& r : *sacl) audit_.emplace_back(auditObject(text, r));
      if (!sacl->empty()) audited_ = true;
    }
    keys_.emplace_back(std::move(entry));
  }

  bj::array acl_, audit_, keys_;
  bool exists_ = false, audited_ = false;
};

}  // namespace

void runRegistryACL(fileHost& host, const base::context&, const planItem& item) {
  auto b = host.beginObs("registry_acl", item);
  if (!b) return;
  aclRun(host, item, *b).run();
}

}  // namespace halvarine::agent
