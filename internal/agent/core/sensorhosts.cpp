/*
 * Answers the sensors' host interfaces by forwarding each call to the Agent. Every adapter holds
 * only a reference and looks up configuration, mask engine and observation hub at call time, so a
 * change in the Agent shows at the next call. Observations follow one path: beginObs takes a
 * builder from the hub, adds the item's masks and identity, and the sensor later passes the
 * builder to emit.
 */
#include "internal/agent/core/sensorhosts.h"

#include "internal/agent/core/agent.h"
#include "internal/agent/core/children.h"
#include "internal/agent/core/config.h"
#include "internal/agent/link/enrolment.h"
#include "internal/platform/paths.h"
#include "internal/platform/process.h"
#include "internal/agent/plan/configrun.h"
#include "internal/agent/spool/agentobs.h"

namespace halvarine::agent {

namespace {

class agentFileHost final : public fileHost {
 public:
  explicit agentFileHost(Agent& a) : a_(a) {}

  base::logger& log() override { return a_.Log; }
  base::clockSource& clock() override { return a_.clock; }
  std::shared_ptr<const mask::Engine> engine() override {
    // Until the agent has an engine of its own the process default is used, so masking does not
    // depend on one having been loaded.
    auto e = a_.msk.load();
    return e ? e : processDefaultEngine();
  }
  std::string dataPath(const std::vector<std::string>& parts) override {
    // Without a data directory the answer is empty rather than a path relative to the working
    // directory.
    if (a_.DataDir.empty()) return "";
    std::string p = a_.DataDir;
    for (const auto& part : parts) p = dataFile(p, part);
    return p;
  }
  std::optional<obsBuilder> beginObs(std::string_view kind, const planItem& item) override {
    obsHub* hub = obsHubOf(a_);
    // With no hub there is nowhere to send an observation; the sensor gets no builder and must
    // check for that.
    if (!hub) return std::nullopt;
    std::optional<obsBuilder> b(hub->beginObs(kind, item.extraMasks()));
    b->forItem(toObsItem(item));
    return b;
  }
  void emit(obsBuilder& b) override { b.emit(); }

 private:
  Agent& a_;
};

class agentSampleHost final : public sampleHost {
 public:
  explicit agentSampleHost(Agent& a) : a_(a) {}
  std::optional<std::vector<planItem>> planItems() override { return a_.plans->planItems(); }
  bool withinRoots(const std::string& path, const planItem& item) override { return a_.plans->withinRoots(path, item); }

 private:
  Agent& a_;
};

class agentOsqueryHost final : public osqueryHost {
 public:
  explicit agentOsqueryHost(Agent& a) : a_(a) {}

  base::logger& log() override { return a_.Log; }
  base::clockSource& clock() override { return a_.clock; }
  std::string dataDir() override { return a_.DataDir; }
  std::string deviceID() override { return deviceIdOf(a_); }
  // The configured path wins; otherwise osqueryd.exe is expected beside the agent's own program.
  std::string osquerydPath() override {
    auto c = a_.currentCfg();
    if (c && !c->OsqueryPath.empty()) return c->OsqueryPath;
    std::string self = platform::ownExecutable();
    // Keeps the last slash: "/opt/a/agent" gives "/opt/a/". With no slash, npos + 1 wraps to 0 and
    // the directory is empty, which becomes "/" in the next step.
    std::string dir = self.substr(0, self.find_last_of('/') + 1);
    auto win = platform::volumes().toWindows(dir.empty() ? "/" : dir);
    return dataFile(win ? *win : dir, "osqueryd.exe");
  }
  base::duration queryTimeout() override {
    auto c = a_.currentCfg();
    int s = c ? c->OsqueryQueryTimeoutSec : 0;
    // No configuration, 0 and negative values all mean 60 seconds.
    return s > 0 ? std::chrono::seconds(s) : std::chrono::seconds(60);
  }
  std::optional<planItem> osqueryItem(const std::string& name) override { return a_.plans->osqueryItem(name); }
  std::string takeOsqBatch(const std::string& name) override { return a_.plans->takeOsqBatch(name); }
  // The item may be null, for an observation that belongs to no plan item: it then has no extra
  // masks and no item attached. batchAt is used only with an item.
  std::optional<obsBuilder> beginObs(std::string_view kind, const planItem* item, const std::string& batchAt) override {
    obsHub* hub = obsHubOf(a_);
    if (!hub) return std::nullopt;
    std::optional<obsBuilder> b(hub->beginObs(kind, item ? item->extraMasks() : std::vector<std::string>{}));
    if (item) {
      obsItem it = toObsItem(*item);
      it.batchAt = batchAt;
      b->forItem(it);
    }
    return b;
  }
  void emit(obsBuilder& b) override { b.emit(); }

 private:
  Agent& a_;
};

class agentEventHost final : public eventHost {
 public:
  explicit agentEventHost(Agent& a) : a_(a) {}

  base::logger& log() override { return a_.Log; }
  base::clockSource& clock() override { return a_.clock; }
  std::string dataDir() override { return a_.DataDir; }
  std::optional<obsBuilder> beginObs(std::string_view kind, const planItem* item) override {
    obsHub* hub = obsHubOf(a_);
    if (!hub) return std::nullopt;
    std::optional<obsBuilder> b(hub->beginObs(kind, item ? item->extraMasks() : std::vector<std::string>{}));
    if (item) b->forItem(toObsItem(*item));
    return b;
  }
  void emit(obsBuilder& b) override { b.emit(); }
  // The range is checked before narrowing: 4294967396 would otherwise become pid 100. The agent::
  // prefix is needed, as the bare name would call this method again.
  bool isOwnPID(int64_t pid) override { return pid > 0 && pid <= INT32_MAX && agent::isOwnPID(int(pid)); }
  void noteAuditPolicyEvent(std::string_view channel, int64_t eventId) override {
    if (a_.osq) a_.osq->noteAuditPolicyEvent(channel, eventId);
  }
  // Null when the agent has no osquery service; the caller must check.
  base::wakeSignal* auditKick() override { return a_.osq ? &a_.osq->auditKickCh() : nullptr; }
  base::Result<auditPolicyMap> readAuditPolicy(const base::context& ctx) override { return auditPolicy(ctx); }
  std::string domainName() override { return agent::domainName(); }

 private:
  Agent& a_;
};

}  // namespace

// The hosts made here keep a reference to the Agent, which must outlive them.
std::unique_ptr<eventHost> eventHostOf(Agent& a) { return std::make_unique<agentEventHost>(a); }
std::unique_ptr<fileHost> fileHostOf(Agent& a) { return std::make_unique<agentFileHost>(a); }
std::unique_ptr<osqueryHost> osqueryHostOf(Agent& a) { return std::make_unique<agentOsqueryHost>(a); }
std::unique_ptr<sampleHost> sampleHostOf(Agent& a) { return std::make_unique<agentSampleHost>(a); }

}  // namespace halvarine::agent
