// The event sensors' tests answer their host with this fake: a captured log, a fake clock, a data
// folder and a platform root of their own (the event channels of the stand-in), and builders of a
// real observation hub whose finished records are kept in `emitted` instead of being spooled; a
// test makes the spool refuse with `refuse`.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/events/eventhost.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/log.h"
#include "internal/base/testing/testutil.h"
#include "internal/grant/grant.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent::testutil {

class fakeEventHost final : public eventHost {
 public:
  fakeEventHost() : hub_(log_, clock_, data_.str(), obs_) {
    sink = std::make_shared<base::captureSink>();
    log_.addSink(sink);
    platform::setEventLogClock(&clock_);
  }
  ~fakeEventHost() override { platform::setEventLogClock(nullptr); }
  fakeEventHost(const fakeEventHost&) = delete;
  fakeEventHost& operator=(const fakeEventHost&) = delete;

  base::logger& log() override { return log_; }
  base::clockSource& clock() override { return clock_; }
  std::string dataDir() override { return data_.str(); }
  std::optional<obsBuilder> beginObs(std::string_view kind, const planItem* item) override {
    std::optional<obsBuilder> b(hub_.beginObs(kind, item ? item->extraMasks() : std::vector<std::string>{}));
    if (item) b->doc.planItem = item->id;
    return b;
  }
  void emit(obsBuilder& b) override {
    {
      std::lock_guard g(mu_);
      if (refuse) {
        b.spoolErr = base::Error("spool: full");
        ++refused;
      } else {
        b.doc.masked = b.o.Summaries();
        emitted.push_back(b.doc);
      }
    }
    cv_.notify_all();
  }
  bool isOwnPID(int64_t pid) override { return ownPIDs.contains(pid); }
  void noteAuditPolicyEvent(std::string_view channel, int64_t eventId) override {
    {
      std::lock_guard g(mu_);
      auditNotes.emplace_back(channel, eventId);
    }
    (void)agent::noteAuditPolicyEvent(kick, channel, eventId);
  }
  base::wakeSignal* auditKick() override { return &kick; }
  // The real reader (auditpol.exe from the system folder, where a test installs the fake).
  base::Result<auditPolicyMap> readAuditPolicy(const base::context& ctx) override { return auditPolicy(ctx); }
  std::string domainName() override { return domain; }
  base::wakeSignal kick;
  std::string domain = "corp.example";  // "": a workgroup host

  std::vector<observationV2> emittedNow() {
    std::lock_guard g(mu_);
    return emitted;
  }
  // Waits (for the event; the limit only ends a test that would hang) until fn holds.
  bool waitEmitted(const std::function<bool(const std::vector<observationV2>&)>& fn) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return fn(emitted); });
  }
  void setRefuse(bool on) {
    std::lock_guard g(mu_);
    refuse = on;
  }
  base::fakeClock& fakeClock() { return clock_; }

  std::vector<observationV2> emitted;
  std::vector<std::pair<std::string, int64_t>> auditNotes;
  std::set<int64_t> ownPIDs;
  std::shared_ptr<base::captureSink> sink;
  bool refuse = false;
  int refused = 0;

 private:
  struct quietObsHost final : obsHost {
    std::string nodeKey() override { return "node-key"; }
    std::string tenantId() override { return "tenant"; }
    Buffer* spool() override { return nullptr; }
    std::shared_ptr<const mask::Engine> engine() override { return processDefaultEngine(); }
    void rerunItems(const std::vector<std::string>&) override {}
  };

  platform::testutil::platformRootDir root_;
  halvarine::testutil::tempDir data_{"eventhost-data"};
  base::fakeClock clock_;
  base::logger log_{clock_};
  std::mutex mu_;
  std::condition_variable cv_;
  quietObsHost obs_;
  obsHub hub_;
};

// An "eventlog" item of publisher "kyv" over the channel; tests set the rest.
inline planItem eventItem(std::string id, std::string channel = "Application", int64_t intervalS = 60) {
  planItem it;
  it.id = std::move(id);
  it.publisher = "kyv";
  it.kind = "eventlog";
  it.instance_key = "web-01";
  it.source = planSource{};
  it.source->kind = "event_channel";
  it.source->channel = std::move(channel);
  it.schedule.interval_s = intervalS;
  return it;
}

}  // namespace halvarine::agent::testutil
