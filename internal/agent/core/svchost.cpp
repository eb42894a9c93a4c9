/*
 * Sets limits on the service's process, cuts down its privileges, maintains its registration and
 * restarts it. applyResourceLimits publishes the finished job in a global under a mutex and
 * watchJobMemory picks it up from there, so the watch ends at once if it starts before the limits
 * are in force. reducePrivileges first works on the running process's token and then on the
 * service's registration, both against the list from keptPrivileges(). The functions that take a
 * service manager open the service by name and return the first error, except reducePrivileges,
 * which turns failures into text.
 */
#include "internal/agent/core/svchost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/privileges.h"
#include "internal/platform/process.h"

namespace halvarine::agent {

using namespace std::chrono_literals;
using base::Error;

namespace {
base::Mutex jobMu;
std::shared_ptr<platform::jobObject> job GUARDED_BY(jobMu);
}  // namespace

// Hands out a shared copy made under the lock, so a caller's job stays alive even if another one
// is set meanwhile.
std::shared_ptr<platform::jobObject> jobHandle() {
  base::mutexLock g(jobMu);
  return job;
}
void setJobHandle(std::shared_ptr<platform::jobObject> j) {
  base::mutexLock g(jobMu);
  job = std::move(j);
}

// Both limits are set before the process joins, so it is not in the job without them. The handle
// is published last: a failed step leaves jobHandle() as it was. The note's numbers come from 5000
// / 100 = 50 % and 536870912 >> 20 = 512 MiB.
base::Result<std::string> applyResourceLimits(platform::jobFactory& jobs) {
  auto j = jobs.create();
  if (!j) return base::fail(base::wrap("CreateJobObject", j.error()));
  if (auto s = (*j)->setCpuRateHardCap(kCpuRateHundredths); !s)
    return base::fail(base::wrap("cpu rate control", s.error()));
  if (auto s = (*j)->setJobMemoryLimit(kJobMemoryCap); !s) return base::fail(base::wrap("memory limit", s.error()));
  if (auto s = (*j)->assignCurrentProcess(); !s) return base::fail(base::wrap("AssignProcessToJobObject", s.error()));
  setJobHandle(*j);
  return fmt::format("job object: cpu hard cap {}%, job memory {} MiB", kCpuRateHundredths / 100, kJobMemoryCap >> 20);
}

// The job is fetched once at the start. next is the index of the lowest threshold not yet
// reported, and it only moves up, which is why a level is warned about once.
void watchJobMemory(const base::context& ctx, base::logger& log) {
  auto j = jobHandle();
  if (!j) return;
  static constexpr int thresholds[] = {75, 90};
  size_t next = 0;
  for (;;) {
    auto peak = j->peakJobMemory();
    if (!peak) {
      log.warn("job memory: query failed; watch stopped", {{"err", peak.error()}});
      return;
    }
    // Multiplied before dividing, or the result would be 0 below the cap. The division rounds
    // down: 470 MiB of 512 gives 91.
    int64_t percent = int64_t(*peak * 100 / kJobMemoryCap);
    if (percent >= thresholds[next]) {
      log.warn("JOB_MEMORY_HIGH",
               {{"peak_mib", int64_t(*peak >> 20)}, {"cap_mib", int64_t(kJobMemoryCap >> 20)}, {"percent", percent}});
      while (next < std::size(thresholds) && thresholds[next] <= percent) ++next;
      // The loop above skips every threshold this reading has reached, so a first reading of 91 %
      // gives one warning and not two. Returning here also keeps next from indexing past the end.
      if (next == std::size(thresholds)) return;
      // Reads again without waiting. An unchanged peak is now below the next threshold and leads
      // to the sleep.
      continue;
    }
    if (!base::sleepCtx(ctx, 5s)) return;
  }
}

base::Status ensureRecovery(platform::serviceManager& scm) {
  auto svc = scm.open(kServiceName);
  if (!svc) return base::fail(svc.error());
  platform::serviceFailureActions fa;
  // 86400 s is one day, while the delays below are in milliseconds.
  fa.resetPeriodS = 86400;
  fa.actions = {{"restart", 5000}, {"restart", 5000}, {"restart", 60000}};
  if (auto s = (*svc)->setFailureActions(fa); !s) return s;
  return (*svc)->setFailureActionsFlag(true);
}

// The order counts: ensureRequiredPrivileges compares the registered list as one joined string, so
// reordering the names here causes a new registration on the next run.
const std::vector<std::string>& keptPrivileges() {
  static const std::vector<std::string> kept = {
      "SeChangeNotifyPrivilege",      "SeBackupPrivilege",
      "SeSecurityPrivilege",          "SeDebugPrivilege",
      "SeIncreaseQuotaPrivilege",     "SeCreateGlobalPrivilege",
      "SeImpersonatePrivilege",       "SeIncreaseWorkingSetPrivilege",
      "SeSystemEnvironmentPrivilege",
  };
  return kept;
}

namespace {
// The process's token as the platform keeps it (privileges over capabilities).
class platformToken : public privilegeToken {
 public:
  explicit platformToken(std::shared_ptr<platform::Token> t) : t_(std::move(t)) {}
  base::Result<size_t> privilegesSize() override {
    auto p = t_->privileges();
    if (!p) return base::fail(p.error());
    // TOKEN_PRIVILEGES: a count, then one LUID_AND_ATTRIBUTES (12 bytes) per privilege.
    return p->empty() ? 0 : 4 + p->size() * 12;
  }
  base::Result<std::vector<privilegeLuid>> privileges(size_t) override {
    auto p = t_->privileges();
    if (!p) return base::fail(p.error());
    std::vector<privilegeLuid> out;
    for (auto& pr : *p) out.push_back({pr.luid.high, pr.luid.low});
    return out;
  }
  base::Result<std::string> lookupName(privilegeLuid id) override {
    return platform::lookupPrivilegeName({id.low, id.high});
  }
  base::Status remove(privilegeLuid id) override { return t_->remove({id.low, id.high}); }

 private:
  std::shared_ptr<platform::Token> t_;
};
}  // namespace

// Returns a reference to one shared opener, so assigning to it changes how dropPrivileges gets its
// token. There is no lock, so it must not be replaced while another thread uses it.
tokenOpener& processTokenOpener() {
  static tokenOpener opener = []() -> base::Result<std::unique_ptr<privilegeToken>> {
    auto t = platform::openProcessToken();
    if (!t) return base::fail(t.error());
    return std::unique_ptr<privilegeToken>(std::make_unique<platformToken>(*t));
  };
  return opener;
}

// A privilege without a readable name still gets a usable one, such as luid-0-5 for high 0 and low
// 5.
std::string privilegeName(privilegeToken& tok, privilegeLuid id) {
  if (auto n = tok.lookupName(id)) return *n;
  return fmt::format("luid-{}-{}", id.high, id.low);
}

base::Result<std::map<std::string, privilegeLuid>> tokenPrivileges(privilegeToken& tok) {
  auto size = tok.privilegesSize();
  if (!size) return base::fail(size.error());
  if (*size == 0) return base::fail("token privileges: no size");
  auto list = tok.privileges(*size);
  if (!list) return base::fail(list.error());
  std::map<std::string, privilegeLuid> out;
  for (auto id : *list) out[privilegeName(tok, id)] = id;
  return out;
}

// Reads the token, removes what is not on the kept list and reads the token again. What is left
// comes from that second reading, not from subtraction, so it shows what the token really holds.
droppedPrivileges dropPrivileges() {
  droppedPrivileges d;
  auto tok = processTokenOpener()();
  if (!tok) {
    d.err = tok.error();
    return d;
  }
  auto privs = tokenPrivileges(**tok);
  if (!privs) {
    d.err = privs.error();
    return d;
  }
  // A refused removal does not stop the loop, so the others are still tried; of several failures
  // the last is kept.
  std::optional<Error> removeErr;
  for (auto& [name, id] : *privs) {
    bool kept =
        std::ranges::any_of(keptPrivileges(), [&](const std::string& k) { return base::asciiEqualFold(k, name); });
    if (kept) continue;
    if (auto s = (*tok)->remove(id); !s) {
      removeErr = base::wrap(name, s.error());
    } else {
      d.removed.push_back(name);
    }
  }
  auto after = tokenPrivileges(**tok);
  std::ranges::sort(d.removed);
  // If the second reading fails, its error takes the place of a removal error and left stays
  // empty, but the removed names are still returned.
  if (!after) {
    d.err = after.error();
    return d;
  }
  for (auto& [name, id] : *after) d.left.push_back(name);
  std::ranges::sort(d.left);
  d.err = removeErr;
  return d;
}

// Gives true when the list was written and false when the registered one already matched.
base::Result<bool> ensureRequiredPrivileges(platform::serviceManager& scm) {
  auto svc = scm.open(kServiceName);
  if (!svc) return base::fail(svc.error());
  // The registered form is a multi-string: each name ends in a NUL and one more NUL ends the list.
  // want holds the same names joined by commas for the comparison.
  std::u16string multi;
  std::string want;
  for (auto& k : keptPrivileges()) {
    multi += base::toUTF16(k);
    multi.push_back(u'\0');
    want += (want.empty() ? "" : ",") + k;
  }
  multi.push_back(u'\0');
  // A list that cannot be read is no error here; it is simply written anew.
  if (auto have = (*svc)->requiredPrivileges()) {
    std::string got, cur;
    for (char16_t c : *have) {
      if (c == u'\0') {
        // An empty name means two NULs in a row, the end of the list. A, NUL, B, NUL, NUL becomes
        // "A,B".
        if (cur.empty()) break;
        got += (got.empty() ? "" : ",") + cur;
        cur.clear();
      } else {
        base::appendRune(cur, c);
      }
    }
    if (base::asciiEqualFold(got, want)) return false;
  }
  if (auto s = (*svc)->setRequiredPrivileges(multi); !s) return base::fail(s.error());
  return true;
}

// A failed removal is only added to the note, so the registration is still attempted. Exceptions
// from either step are caught and become the note, with a stack trace.
std::string reducePrivileges(platform::serviceManager* scm) {
  try {
    auto d = dropPrivileges();
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (auto& n : v) s += (s.empty() ? "" : " ") + n;
      return s;
    };
    std::string note = fmt::format("privileges: removed {} ({}); left {} ({})", d.removed.size(), join(d.removed),
                                   d.left.size(), join(d.left));
    if (d.err) note += "; not all removed: " + d.err->text();
    base::Result<bool> changed = scm ? ensureRequiredPrivileges(*scm) : base::fail("no service control manager");
    if (!changed) {
      note += "; service registration not changed: " + changed.error().text();
    } else if (*changed) {
      note +=
          "; the service is now registered with the kept privileges only (from its next start the others are never "
          "given)";
    }
    return note;
  } catch (const std::exception& e) {
    return fmt::format("privileges: not reduced, the step failed: {}\n{}", e.what(), platform::stackTrace());
  } catch (...) {
    return fmt::format("privileges: not reduced, the step failed: {}\n{}", "unknown fault", platform::stackTrace());
  }
}

void crashOutput(const std::string& path) {
  struct stat st {};
  // A file of exactly 1048576 bytes is kept; one byte more removes it, and the open below then
  // creates an empty one.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 1048576) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  platform::setCrashOutput(fd);
  ::close(fd);
}

// Any state other than stopped is sent a stop and waited for, so the start at the end is reached
// only once the service has been seen stopped.
base::Status restartService(platform::serviceManager& scm, base::clockSource& clock) {
  auto svc = scm.open(kServiceName);
  if (!svc) return base::fail(svc.error());
  auto st = (*svc)->query();
  if (!st) return base::fail(st.error());
  if (st->state != platform::serviceState::stopped) {
    if (auto s = (*svc)->control(platform::Control::stop); !s) return s;
    auto deadline = clock.now() + 30s;
    // Built on the same clock as the deadline, so a test's fake clock drives both the waits and
    // the limit.
    auto bg = base::context::background(clock);
    for (;;) {
      st = (*svc)->query();
      if (!st) return base::fail(st.error());
      // Looked at before the deadline, so a service that stops during the last wait still counts
      // as stopped.
      if (st->state == platform::serviceState::stopped) break;
      if (clock.now() >= deadline) return base::fail("service did not stop in 30 s");
      base::sleepCtx(bg, 300ms);
    }
  }
  return (*svc)->start({});
}

}  // namespace halvarine::agent
