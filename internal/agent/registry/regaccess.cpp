/*
 * Works out which rights a principal effectively has on the registry keys an item names, and emits
 * them as one observation. Keys are first expanded into targets, a wildcard being matched against
 * the parent's subkeys. Then, inside one authz session, each target's security descriptor is read
 * and checked, giving a row of named rights. Missing keys are listed apart, and a failure on a
 * single key makes the result partial instead of ending the run. The name matching and descriptor
 * helpers at the end serve these steps.
 */
#include "internal/agent/registry/regaccess.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/access.h"
#include "internal/agent/files/effaccess.h"
#include "internal/agent/plan/admithelpers.h"
#include "internal/agent/registry/regread.h"
#include "internal/base/text.h"
#include "internal/platform/principals.h"
#include "internal/platform/registry.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {

namespace bj = boost::json;
namespace pf = platform;

namespace {

// A Windows access check needs the owner and group as well as the DACL. The SACL is left out, as
// reading it takes a special privilege.
constexpr uint32_t kSecurityInfo =
    pf::OWNER_SECURITY_INFORMATION | pf::GROUP_SECURITY_INFORMATION | pf::DACL_SECURITY_INFORMATION;
constexpr uint32_t kFirstBuffer = 512;
constexpr int kSecurityCalls = 4;

// Folds to lower case by code point, so that '?' later stands for one character and not one byte.
// The step is at least 1, so the loop ends even if a decode reports no length.
std::u32string foldedRunes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::decodeRune(s, i);
    out.push_back(base::toLowerRune(r));
    i += n ? n : 1;
  }
  return out;
}

bool runesMatch(std::u32string_view p, std::u32string_view n) {
  // The classic two-pointer walk with one star to fall back to: linear in practice, never recursive.
  size_t pi = 0, ni = 0, star = std::u32string_view::npos, mark = 0;
  // On a mismatch the last star takes one more character and matching resumes behind it. For "a*c"
  // and "abcc" the star first takes "b", then "c" meets the first c with one character left over;
  // the star grows to "bc" and the last c completes the match.
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ni;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (star != std::u32string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Trailing stars match nothing; anything else left in the pattern means the name was too short.
  return pi == p.size();
}

// Slashes are turned before the end is stripped, so a closing '/' goes too: "HKLM/Software/"
// becomes "HKLM\Software".
std::string displayForm(std::string_view key) {
  std::string d(base::trimSpace(key));
  std::replace(d.begin(), d.end(), '/', '\\');
  while (!d.empty() && d.back() == '\\') d.pop_back();
  return d;
}

// The path is what rows and messages show; root and sub are what opens the key.
struct regAccessTarget {
  std::string path, root, sub;
};

// One run of an item over registry keys.
class regAccessRun {
 public:
  // The run keeps references to the item and its source, so both must outlive it. An item without
  // a source uses the shared empty one.
  regAccessRun(fileHost& host, authzEngine& engine, const planItem& item, obsBuilder& b)
      : host_(host), engine_(engine), item_(item), src_(item.source ? *item.source : empty_), b_(b) {
    subject_.instanceKey = item.instance_key;
    subject_.principal = item.principal;
    subject_.resource = accessResource(src_.keys);
  }

  void run() {
    const std::string& principal = item_.principal;
    // A brace means a placeholder in the principal was never filled in, so there is nobody to
    // check.
    if (principal.empty() || principal.find('{') != std::string::npos) {
      b_.errorf("principal unresolved");
      finish("unsupported", "precondition_missing", {{"principal", principal}, {"method", kMethod}});
      return;
    }
    // An empty code means admitted. The later steps rely on this check having passed.
    if (auto [code, message] = regAccessAdmission(src_); !code.empty()) {
      b_.errorf(message);
      finish("error", code, {{"method", kMethod}});
      return;
    }
    for (const auto& key : src_.keys) collect(key);
    // Taken before the cut, so the observation tells how many keys matched and not just how many
    // were evaluated.
    int64_t matched = int64_t(targets_.size());
    if (targets_.size() > kAccessKeysMost) {
      b_.errorf(fmt::format("{} keys match; the first {} are evaluated", targets_.size(), kAccessKeysMost));
      b_.setLimit("keys", int64_t(kAccessKeysMost), matched);
      degrade("quota_exceeded");
      targets_.resize(kAccessKeysMost);
    }
    bj::array rows;
    // With no targets the principal is not looked up at all, and the run ends with empty rows and
    // the missing list.
    if (!targets_.empty()) {
      // The callback reports success whatever happens to single keys, so a failure in st comes
      // from the authz session itself.
      auto st = engine_.withAuthz(principal, [&](const authzPrincipal& p) {
        for (const auto& t : targets_) evaluate(p, t, rows, matched);
        return base::ok();
      });
      if (!st) {
        const base::Error& e = st.error();
        // Messages about single keys are dropped, since the whole run fails for this one reason.
        b_.doc.errors.clear();
        b_.errorf(e.text());
        finish("error", e.is(errPrincipalUnresolved()) ? "not_found" : "source_unreadable", {{"method", kMethod}});
        host_.log().warn("registry effective access", {{"item", item_.id}, {"err", e.text()}});
        return;
      }
    }
    // Counted now because rows is moved into the data below, before the log line needs the number.
    int64_t rowCount = int64_t(rows.size());
    finish(status_, reason_,
           {{"method", kMethod},
            {"keys", textArray(src_.keys)},
            {"matched", matched},
            {"rows", std::move(rows)},
            {"missing", textArray(missing_)}});
    host_.log().info("registry effective access", {{"item", item_.id},
                                                   {"principal", principal},
                                                   {"keys", int64_t(src_.keys.size())},
                                                   {"rows", rowCount},
                                                   {"matched", matched},
                                                   {"status", status_}});
  }

 private:
  static constexpr std::string_view kMethod = "authz_access_check";

  // The first reason stays. If listing a parent was denied and the key limit is then exceeded, the
  // run remains partial with access_denied.
  void degrade(const std::string& reason) {
    if (status_ != "ok") return;
    status_ = "partial";
    reason_ = reason;
  }

  // Turns one key of the item into targets. A plain key is added without being opened, so its
  // absence shows only in evaluate; a pattern needs its parent listed here.
  void collect(const std::string& key) {
    std::string display = displayForm(key);
    auto kp = regKeyPattern(key);  // admitted: it splits
    auto split = splitRegistryPath(key);
    if (!kp || !split) return;
    if (!kp->pattern) {
      targets_.push_back({display, split->hive, split->subkey});
      return;
    }
    auto parentPath = splitRegistryPath(kp->parent);
    if (!parentPath) return;
    auto names = [&]() -> base::Result<std::vector<std::string>> {
      auto parent = openRegistryPath(*parentPath, kKeyListAccess);
      if (!parent) return base::fail(parent.error());
      return parent->subkeys();
    }();
    if (!names) {
      // A parent that does not exist counts as a missing key, not as an error, and leaves the
      // status alone.
      if (regNotExist(names.error())) {
        missing_.push_back(key);
        return;
      }
      b_.errorf(key + ": " + names.error().text());
      degrade(regErrReason(names.error()));
      return;
    }
    auto matches = regMatchNames(kp->last, *names);
    if (matches.empty()) {
      missing_.push_back(key);
      return;
    }
    // The shown path keeps the item's own spelling of the parent: "HKLM\Software\A*" with the
    // subkey Acme gives "HKLM\Software\Acme".
    std::string head = display.substr(0, display.rfind('\\'));
    for (const auto& name : matches)
      targets_.push_back({head + "\\" + name, parentPath->hive, parentPath->subkey + "\\" + name});
  }

  void evaluate(const authzPrincipal& p, const regAccessTarget& t, bj::array& rows, int64_t& matched) {
    auto sd = registryKeySecurity(t.root, t.sub);
    // The key does not exist, so it moves from the matched count to the missing list and gets no
    // row.
    if (!sd && regNotExist(sd.error())) {
      missing_.push_back(t.path);
      --matched;
      return;
    }
    bj::object row{{"principal", item_.principal}, {"path", t.path}};
    // A failed descriptor read is carried over into mask, so both kinds of failure share the
    // branch below.
    base::Result<uint32_t> mask = sd ? authzCheck(p.ctx, *sd) : base::Result<uint32_t>(base::fail(sd.error()));
    if (!mask) {
      std::string reason = regErrReason(mask.error());
      row["status"] = "error";
      row["reason_code"] = reason;
      b_.errorf(t.path + ": " + mask.error().text());
      degrade(reason);
      rows.emplace_back(std::move(row));
      return;
    }
    bj::array rights;
    // "full" needs every bit of kKeyAllRights and comes in addition to the single names, not in
    // their place.
    if ((*mask & kKeyAllRights) == kKeyAllRights) rights.emplace_back("full");
    for (const auto& [name, bit] : keyRightNames())
      if (*mask & bit) rights.emplace_back(name);
    // True only if at least one allow entry contributes to the granted rights and all that do are
    // inherited; a single explicit one settles it as false. Entries that are inherit-only, for
    // SIDs not held, or without a granted bit do not count.
    bool inherited = false;
    for (const auto& ace : registryKeyACEs(*sd)) {
      if (!ace.Allow || ace.InheritOnly || !p.held.contains(ace.SID)) continue;
      if ((ace.Mask & kKeyAllRights & *mask) == 0) continue;
      if (!ace.Inherited) {
        inherited = false;
        break;
      }
      inherited = true;
    }
    row["status"] = "ok";
    row["rights"] = std::move(rights);
    row["inherited"] = inherited;
    row["granted_mask"] = fmt::format("0x{:08x}", *mask);
    rows.emplace_back(std::move(row));
  }

  // Each way out of run passes here exactly once.
  void finish(std::string_view status, std::string_view reason, bj::object data) {
    emitAccess(host_, b_, subject_, status, reason, std::move(data));
  }

  fileHost& host_;
  authzEngine& engine_;
  const planItem& item_;
  static inline const planSource empty_{};
  const planSource& src_;
  obsBuilder& b_;
  subjectV2 subject_;
  std::vector<regAccessTarget> targets_;
  std::vector<std::string> missing_;
  std::string status_ = "ok", reason_;
};

}  // namespace

// The bits are those of Windows registry access masks, and the table's order is the order of
// rights in a row. A mask of 0x20019 gives query_value, enumerate, notify and read_control.
const std::vector<std::pair<std::string, uint32_t>>& keyRightNames() {
  static const std::vector<std::pair<std::string, uint32_t>> table = {
      {"query_value", 0x1},    {"set_value", 0x2},       {"create_subkey", 0x4}, {"enumerate", 0x8},
      {"notify", 0x10},        {"create_link", 0x20},    {"delete", 0x10000},    {"read_control", 0x20000},
      {"write_dacl", 0x40000}, {"write_owner", 0x80000},
  };
  return table;
}

bool regNameMatch(std::string_view pattern, std::string_view name) {
  return runesMatch(foldedRunes(pattern), foldedRunes(name));
}

// Sorted without regard to case, with the original spelling breaking ties, so the result does not
// depend on the order of enumeration: b, C, A come out as A, b, C.
std::vector<std::string> regMatchNames(std::string_view pattern, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& n : names)
    if (regNameMatch(pattern, n)) keyed.emplace_back(base::toLower(n), n);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (auto& [lower, n] : keyed) out.push_back(std::move(n));
  return out;
}

// Tries a 512-byte buffer and grows it to the size the call asks for. A descriptor of 700 bytes
// fails once, then fits. It may grow again between two calls, hence the loop, which gives up after
// four.
base::Result<std::string> readKeySecurity(const keySecurityCall& call) {
  std::string buf(kFirstBuffer, '\0');
  for (int i = 0; i < kSecurityCalls; ++i) {
    uint32_t size = uint32_t(buf.size());
    auto st = call(reinterpret_cast<uint8_t*>(buf.data()), &size);
    if (st) {
      // Cuts the buffer to the bytes written; the minimum keeps a larger reported size from
      // padding it with zeros.
      buf.resize(std::min<size_t>(size, buf.size()));
      return buf;
    }
    if (!st.error().is(pf::errInsufficientBuffer())) return base::fail("RegGetKeySecurity", st.error());
    buf.assign(size, '\0');
  }
  return base::fail("RegGetKeySecurity: descriptor keeps growing");
}

base::Result<std::string> registryKeySecurity(std::string_view hive, std::string_view subkey) {
  auto key = openRegistryPath(registryPath{std::string(hive), std::string(subkey)}, kKeySecurityAccess);
  // The error from opening is passed on as it is, and evaluate uses it to recognise a key that
  // does not exist.
  if (!key) return base::fail(key.error());
  return readKeySecurity([&](uint8_t* buf, uint32_t* size) { return key->getKeySecurity(kSecurityInfo, buf, size); });
}

std::vector<regACE> registryKeyACEs(std::string_view selfRelative) {
  const uint8_t* dacl = pf::daclOf(selfRelative);
  // In Windows a null DACL gives everyone full access, so it is shown as one explicit entry for
  // S-1-1-0, the Everyone group.
  if (!dacl) return {regACE{true, false, false, kKeyAllRights, "S-1-1-0"}};
  std::vector<regACE> out;
  for (const aceEntry& e : aceEntries(dacl)) {
    regACE a;
    a.Allow = e.typ == pf::kAceAccessAllowed;
    a.Inherited = (e.flags & pf::kAceInherited) != 0;
    a.InheritOnly = (e.flags & pf::kAceInheritOnly) != 0;
    // Generic bits are translated into key rights so they can be compared with a granted mask; for
    // keys, execute means the same as read. The final mask clears the four generic bits:
    // 0x80000000 becomes 0x80020019 and then 0x00020019.
    uint32_t m = e.mask;
    if (e.mask & (pf::kGenericRead | pf::kGenericExecute)) m |= pf::kKeyRead;
    if (e.mask & pf::kGenericWrite) m |= pf::kKeyWrite;
    if (e.mask & pf::kGenericAll) m |= kKeyAllRights;
    a.Mask = m & 0x0FFFFFFF;
    if (auto sid = pf::securityId::fromBytes(e.sid, SIZE_MAX)) a.SID = sid->str();
    out.push_back(std::move(a));
  }
  return out;
}

std::string regErrReason(const base::Error& e) { return base::isPermission(e) ? "access_denied" : "source_unreadable"; }

bool regNotExist(const base::Error& e) { return base::isNotExist(e); }

void runRegistryAccess(fileHost& host, authzEngine& engine, const base::context&, const planItem& item) {
  auto b = host.beginObs("effective_access", item);
  // Without an observation there is nothing to report into, so the run does not start.
  if (!b) return;
  regAccessRun(host, engine, item, *b).run();
}

}  // namespace halvarine::agent
