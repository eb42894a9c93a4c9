/*
 * Presents Linux capabilities as Windows token privileges, with one fixed table linking each
 * privilege name, its LUID and its capability. Lookups scan that table, and the capability token
 * uses it to choose between changing the process through libcap and changing a list kept in
 * memory. A single slot under tokenMu holds the process token: openProcessToken fills it on first
 * use, and setProcessToken replaces or clears it. The fake token offers the same interface over a
 * plain list and can be told to fail.
 */
#include "internal/platform/privileges.h"

#include <sys/capability.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace halvarine::platform {

namespace {

// One row of the table. A cap of 0 or more sends enable and remove to the kernel; -1 sends them to
// the token's own list.
struct privDef {
  const char* name;
  uint32_t luid;
  int cap;  // -1: held without a capability
};

// No capability appears in two rows, so dropping one takes away a single privilege. If two rows
// shared a capability, removing either privilege would remove both.
constexpr privDef kPrivs[] = {
    {"SeCreateTokenPrivilege", 2, CAP_SETPCAP},
    {"SeAssignPrimaryTokenPrivilege", 3, CAP_SETUID},
    {"SeLockMemoryPrivilege", 4, CAP_IPC_LOCK},
    {"SeIncreaseQuotaPrivilege", 5, CAP_SYS_RESOURCE},
    {"SeMachineAccountPrivilege", 6, -1},
    {"SeTcbPrivilege", 7, CAP_SYS_ADMIN},
    {"SeSecurityPrivilege", 8, CAP_AUDIT_CONTROL},
    {"SeTakeOwnershipPrivilege", 9, CAP_CHOWN},
    {"SeLoadDriverPrivilege", 10, CAP_SYS_MODULE},
    {"SeSystemProfilePrivilege", 11, CAP_SYSLOG},
    {"SeSystemtimePrivilege", 12, CAP_SYS_TIME},
    {"SeProfileSingleProcessPrivilege", 13, -1},
    {"SeIncreaseBasePriorityPrivilege", 14, CAP_SYS_NICE},
    {"SeCreatePagefilePrivilege", 15, -1},
    {"SeCreatePermanentPrivilege", 16, CAP_IPC_OWNER},
    {"SeBackupPrivilege", 17, CAP_DAC_READ_SEARCH},
    {"SeRestorePrivilege", 18, CAP_DAC_OVERRIDE},
    {"SeShutdownPrivilege", 19, CAP_SYS_BOOT},
    {"SeDebugPrivilege", 20, CAP_SYS_PTRACE},
    {"SeAuditPrivilege", 21, CAP_AUDIT_WRITE},
    {"SeSystemEnvironmentPrivilege", 22, CAP_SYS_RAWIO},
    {"SeChangeNotifyPrivilege", 23, -1},
    {"SeRemoteShutdownPrivilege", 24, -1},
    {"SeUndockPrivilege", 25, -1},
    {"SeSyncAgentPrivilege", 26, -1},
    {"SeEnableDelegationPrivilege", 27, -1},
    {"SeManageVolumePrivilege", 28, CAP_MKNOD},
    {"SeImpersonatePrivilege", 29, CAP_SETGID},
    {"SeCreateGlobalPrivilege", 30, -1},
    {"SeTrustedCredManAccessPrivilege", 31, -1},
    {"SeRelabelPrivilege", 32, CAP_MAC_ADMIN},
    {"SeIncreaseWorkingSetPrivilege", 33, -1},
    {"SeTimeZonePrivilege", 34, -1},
    {"SeCreateSymbolicLinkPrivilege", 35, CAP_FOWNER},
    {"SeDelegateSessionUserImpersonatePrivilege", 36, -1},
};

// The result points into the constant table, so it stays valid for the life of the program and
// nobody frees it.
const privDef* byName(std::string_view name) {
  for (const privDef& p : kPrivs) {
    if (base::asciiEqualFold(name, p.name)) return &p;
  }
  return nullptr;
}
// The high half must be zero: {8, 0} finds SeSecurityPrivilege, {8, 1} finds nothing.
const privDef* byLuid(privilegeLuid l) {
  for (const privDef& p : kPrivs) {
    if (l.high == 0 && l.low == p.luid) return &p;
  }
  return nullptr;
}

base::Error notAssigned() {
  return base::Error::sys(EPERM, "Not all privileges or groups referenced are assigned to the caller.");
}
base::Error noSuchPrivilege() { return base::Error::sys(ENOENT, "A specified privilege does not exist."); }

// The token over the process's capabilities. Privileges without a capability are a
// process-local table: every process holds SeChangeNotifyPrivilege (enabled) and
// SeIncreaseWorkingSetPrivilege; a root process (LocalSystem) holds all of them.
class capToken : public Token {
 public:
  // Root status is sampled once, here; a later change of effective uid does not alter the list. An
  // ordinary user gets two entries, LUID 23 enabled and 33 disabled, while root gets every row
  // without a capability, all enabled.
  capToken() {
    bool root = geteuid() == 0;
    for (const privDef& p : kPrivs) {
      if (p.cap >= 0) continue;
      std::string_view n = p.name;
      bool always = n == "SeChangeNotifyPrivilege" || n == "SeIncreaseWorkingSetPrivilege";
      if (root || always)
        local_.push_back(privilegeInfo{p.name, privilegeLuid{p.luid, 0}, n == "SeChangeNotifyPrivilege" || root});
    }
  }

  // Capabilities are read afresh on each call, so changes made elsewhere in the process show up.
  // Capability rows come first and local ones after them, so the list as a whole is not in LUID
  // order.
  base::Result<std::vector<privilegeInfo>> privileges() override {
    cap_t caps = cap_get_proc();
    if (!caps) return base::fail(base::Error::sys(errno, "cap_get_proc: " + base::errnoText(errno)));
    std::vector<privilegeInfo> out;
    for (const privDef& p : kPrivs) {
      // A running kernel may not know every capability the headers define; such rows are left out.
      if (p.cap < 0 || !CAP_IS_SUPPORTED(p.cap)) continue;
      cap_flag_value_t perm = CAP_CLEAR, eff = CAP_CLEAR;
      cap_get_flag(caps, p.cap, CAP_PERMITTED, &perm);
      cap_get_flag(caps, p.cap, CAP_EFFECTIVE, &eff);
      if (perm == CAP_SET) out.push_back(privilegeInfo{p.name, privilegeLuid{p.luid, 0}, eff == CAP_SET});
    }
    cap_free(caps);
    base::mutexLock lock(mu_);
    out.insert(out.end(), local_.begin(), local_.end());
    return out;
  }

  // An unknown LUID gives ENOENT, a known one that is not held gives EPERM. Disabling needs the
  // privilege to be held just as enabling does.
  base::Status enable(privilegeLuid luid, bool on) override {
    const privDef* def = byLuid(luid);
    if (!def) return base::fail(noSuchPrivilege());
    if (def->cap < 0) {
      base::mutexLock lock(mu_);
      for (privilegeInfo& p : local_) {
        if (p.luid == luid) {
          p.enabled = on;
          return base::ok();
        }
      }
      return base::fail(notAssigned());
    }
    return adjust(def->cap, on ? tokenOp::enable : tokenOp::disable);
  }

  // Removing a known privilege that is not held succeeds, unlike enabling it. A removed local
  // entry stays gone for this token, since only the constructor adds entries.
  base::Status remove(privilegeLuid luid) override {
    const privDef* def = byLuid(luid);
    if (!def) return base::fail(noSuchPrivilege());
    if (def->cap < 0) {
      base::mutexLock lock(mu_);
      std::erase_if(local_, [&](const privilegeInfo& p) { return p.luid == luid; });
      return base::ok();
    }
    return adjust(def->cap, tokenOp::remove);
  }

 private:
  enum class tokenOp { enable, disable, remove };

  // Reads the current capability state, edits the copy and writes it back whole. Starting from the
  // current state matters because cap_set_proc replaces all the sets, not just the flags touched
  // here.
  static base::Status adjust(int cap, tokenOp op) {
    cap_t caps = cap_get_proc();
    if (!caps) return base::fail(base::Error::sys(errno, "cap_get_proc: " + base::errnoText(errno)));
    cap_value_t v[1] = {cap};
    cap_flag_value_t perm = CAP_CLEAR;
    cap_get_flag(caps, cap, CAP_PERMITTED, &perm);
    // The kernel refuses an effective capability that is not permitted, so this is reported as not
    // assigned before trying. Removal passes through, as clearing flags that are already clear
    // does no harm.
    if (perm != CAP_SET && op != tokenOp::remove) {
      cap_free(caps);
      return base::fail(notAssigned());
    }
    if (op == tokenOp::enable) {
      cap_set_flag(caps, CAP_EFFECTIVE, 1, v, CAP_SET);
    } else {
      // Disabling stops here and leaves the permitted flag, so the privilege can be enabled again.
      // Removal must clear this flag too, because the effective set may not exceed the permitted
      // one.
      cap_set_flag(caps, CAP_EFFECTIVE, 1, v, CAP_CLEAR);
      if (op == tokenOp::remove) {
        cap_set_flag(caps, CAP_PERMITTED, 1, v, CAP_CLEAR);
        // Left inheritable, the capability could come back when a program whose file also marks it
        // inheritable is executed.
        cap_set_flag(caps, CAP_INHERITABLE, 1, v, CAP_CLEAR);
      }
    }
    int rc = cap_set_proc(caps);
    // Saved at once, because cap_free may change errno.
    int e = errno;
    cap_free(caps);
    if (rc != 0) return base::fail(base::Error::sys(e, "cap_set_proc: " + base::errnoText(e)));
    return base::ok();
  }

  base::Mutex mu_;
  std::vector<privilegeInfo> local_ GUARDED_BY(mu_);
};

base::Mutex tokenMu;
// The caller gets a reference to the slot itself, so tokenMu must be held for as long as the
// reference is used, not just for the call.
std::shared_ptr<Token>& tokenSlot() REQUIRES(tokenMu) {
  static std::shared_ptr<Token> t;
  return t;
}

}  // namespace

base::Result<privilegeLuid> lookupPrivilegeValue(std::string_view name) {
  const privDef* p = byName(name);
  if (!p) return base::fail(noSuchPrivilege());
  return privilegeLuid{p->luid, 0};
}

base::Result<std::string> lookupPrivilegeName(privilegeLuid luid) {
  const privDef* p = byLuid(luid);
  if (!p) return base::fail(noSuchPrivilege());
  return std::string(p->name);
}

// An unknown name and a privilege without a capability both give nullopt; lookupPrivilegeValue
// tells them apart.
std::optional<int> capabilityOf(std::string_view privilege) {
  const privDef* p = byName(privilege);
  if (!p || p->cap < 0) return std::nullopt;
  return p->cap;
}

fakeToken::fakeToken(std::vector<privilegeInfo> held) : held_(std::move(held)) {}

// Names missing from the table are skipped without an error, and names listed only in enabled add
// nothing.
std::shared_ptr<fakeToken> fakeToken::withNames(std::vector<std::string> held, std::vector<std::string> enabled) {
  std::vector<privilegeInfo> ps;
  for (const std::string& n : held) {
    auto l = lookupPrivilegeValue(n);
    if (!l) continue;
    // This match is exact, so enabled has to spell a name the same way held does. The stored name
    // is the table's spelling either way.
    bool on = std::find(enabled.begin(), enabled.end(), n) != enabled.end();
    ps.push_back(privilegeInfo{std::string(byLuid(*l)->name), *l, on});
  }
  return std::make_shared<fakeToken>(std::move(ps));
}

// Returns a copy, so the caller's list does not follow later changes. A set failure applies to
// listing too.
base::Result<std::vector<privilegeInfo>> fakeToken::privileges() {
  base::mutexLock lock(mu_);
  if (fail_) return base::fail(*fail_);
  return held_;
}

base::Status fakeToken::enable(privilegeLuid luid, bool on) {
  base::mutexLock lock(mu_);
  if (fail_) return base::fail(*fail_);
  for (privilegeInfo& p : held_) {
    if (p.luid == luid) {
      p.enabled = on;
      return base::ok();
    }
  }
  return base::fail(notAssigned());
}

base::Status fakeToken::remove(privilegeLuid luid) {
  base::mutexLock lock(mu_);
  if (fail_) return base::fail(*fail_);
  std::erase_if(held_, [&](const privilegeInfo& p) { return p.luid == luid; });
  return base::ok();
}

void fakeToken::failWith(std::optional<base::Error> err) {
  base::mutexLock lock(mu_);
  fail_ = std::move(err);
}

std::optional<base::Error> fakeToken::failure() const {
  base::mutexLock lock(mu_);
  return fail_;
}

// False means either disabled or not held; held() tells the two apart.
bool fakeToken::enabled(std::string_view name) const {
  base::mutexLock lock(mu_);
  for (const privilegeInfo& p : held_) {
    if (base::asciiEqualFold(p.name, name)) return p.enabled;
  }
  return false;
}

bool fakeToken::held(std::string_view name) const {
  base::mutexLock lock(mu_);
  for (const privilegeInfo& p : held_) {
    if (base::asciiEqualFold(p.name, name)) return true;
  }
  return false;
}

base::Result<std::shared_ptr<Token>> openProcessToken() {
  base::mutexLock lock(tokenMu);
  std::shared_ptr<Token>& t = tokenSlot();
  // The cast gives null for an empty slot as well as for other token types, so both fall through
  // to the code below. failure() takes the fake's own mutex while tokenMu is held, so code holding
  // that mutex must not call back into here.
  if (auto* fake = dynamic_cast<fakeToken*>(t.get())) {
    if (auto err = fake->failure()) return base::fail(*err);
  }
  // The new token is kept in the slot, so later callers share it and see its local privileges as
  // enabled or removed before.
  if (!t) t = std::make_shared<capToken>();
  return t;
}

// Callers that already opened a token keep the old one alive through their pointer. After nullptr
// the next open builds a new capability token with its local list refilled, but capabilities
// already dropped stay dropped.
void setProcessToken(std::shared_ptr<Token> token) {
  base::mutexLock lock(tokenMu);
  tokenSlot() = std::move(token);
}

// Any failure to open or list the token counts as not enabled. The token is listed after tokenMu
// is released, through the shared pointer.
bool securityPrivilegeEnabled() {
  auto token = openProcessToken();
  if (!token) return false;
  auto privs = (*token)->privileges();
  if (!privs) return false;
  return std::any_of(privs->begin(), privs->end(),
                     [](const privilegeInfo& p) { return p.name == "SeSecurityPrivilege" && p.enabled; });
}

}  // namespace halvarine::platform
