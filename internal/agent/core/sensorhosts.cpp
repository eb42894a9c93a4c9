#include "internal/agent/core/sensorhosts.h"

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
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
    auto e = a_.msk.load();
    return e ? e : processDefaultEngine();
  }
  std::string dataPath(const std::vector<std::string>& parts) override {
    if (a_.DataDir.empty()) return "";
    std::string p = a_.DataDir;
    for (const auto& part : parts) p = dataFile(p, part);
    return p;
  }
  std::optional<obsBuilder> beginObs(std::string_view kind, const planItem& item) override {
    obsHub* hub = obsHubOf(a_);
    if (!hub) return std::nullopt;
    std::optional<obsBuilder> b(hub->beginObs(kind, item.extraMasks()));
    b->forItem(toObsItem(item));
    return b;
  }
  void emit(obsBuilder& b) override { b.emit(); }

 private:
  Agent& a_;
};

}  // namespace

std::unique_ptr<fileHost> fileHostOf(Agent& a) { return std::make_unique<agentFileHost>(a); }

}  // namespace halvarine::agent
