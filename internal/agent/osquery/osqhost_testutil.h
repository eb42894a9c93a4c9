// The osquery tests answer their host with this fake: a captured log, a fake clock, a data folder
// of its own, the plan's osquery items and batch times as the test sets them, and builders of a
// real observation hub whose finished records are kept in `emitted` instead of being spooled.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/osquery/osqhost.h"
#include "internal/agent/plan/configrun.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/log.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent::testutil {

class fakeOsqueryHost final : public osqueryHost {
 public:
  fakeOsqueryHost() : hub_(log_, clock_, data_.str(), obs_) {
    sink = std::make_shared<base::captureSink>();
    log_.addSink(sink);
  }
  fakeOsqueryHost(const fakeOsqueryHost&) = delete;
  fakeOsqueryHost& operator=(const fakeOsqueryHost&) = delete;

  base::logger& log() override { return log_; }
  base::clockSource& clock() override { return clock_; }
  std::string dataDir() override { return data_.str(); }
  std::string deviceID() override { return "dev-1"; }
  std::string osquerydPath() override { return "osqueryd"; }
  base::duration queryTimeout() override { return std::chrono::seconds(60); }
  std::optional<planItem> osqueryItem(const std::string& name) override {
    auto it = items.find(name);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  std::string takeOsqBatch(const std::string& name) override {
    auto it = batches.find(name);
    if (it == batches.end()) return "";
    std::string t = it->second;
    batches.erase(it);
    return t;
  }
  std::optional<obsBuilder> beginObs(std::string_view kind, const planItem* item, const std::string& batchAt) override {
    std::optional<obsBuilder> b(hub_.beginObs(kind, item ? item->extraMasks() : std::vector<std::string>{}));
    if (item) {
      obsItem it = toObsItem(*item);
      it.batchAt = batchAt;
      b->forItem(it);
    }
    return b;
  }
  void emit(obsBuilder& b) override {
    b.doc.masked = b.o.Summaries();
    emitted.push_back(b.doc);
    limits.push_back(b.limits);
  }

  base::fakeClock& fakeClock() { return clock_; }

  std::map<std::string, planItem> items;
  std::map<std::string, std::string> batches;
  std::vector<observationV2> emitted;
  std::vector<std::vector<limitV2>> limits;
  std::shared_ptr<base::captureSink> sink;

 private:
  struct quietObsHost final : obsHost {
    std::string nodeKey() override { return "node-key"; }
    std::string tenantId() override { return "tenant"; }
    Buffer* spool() override { return nullptr; }
    std::shared_ptr<const mask::Engine> engine() override { return processDefaultEngine(); }
    void rerunItems(const std::vector<std::string>&) override {}
  };
  halvarine::testutil::tempDir data_{"osqhost-data"};
  base::fakeClock clock_;
  base::logger log_{clock_};
  quietObsHost obs_;
  obsHub hub_;
};

}  // namespace halvarine::agent::testutil
