// The file sensors' tests answer their host with this fake: a captured log, a fake clock, the
// default masking engine unless a test gives one (the engine observations begin on too), a data
// folder of its own, and builders of a real observation hub whose finished records are kept in
// `emitted` instead of being spooled. It also gives the test a platform root of its own (stored
// descriptors, attributes, the registry) and a drive T: over a temporary folder, both undone when
// it goes.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/files/filehost.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/log.h"
#include "internal/grant/grant.h"
#include "internal/mask/catalog.h"
#include "internal/base/testing/testutil.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::agent::testutil {

class fakeFileHost final : public fileHost {
 public:
  fakeFileHost() : obs_(engine_), hub_(log_, clock_, data_.str(), obs_) {
    sink = std::make_shared<base::captureSink>();
    log_.addSink(sink);
  }
  fakeFileHost(const fakeFileHost&) = delete;
  fakeFileHost& operator=(const fakeFileHost&) = delete;

  base::logger& log() override { return log_; }
  base::clockSource& clock() override { return clock_; }
  std::shared_ptr<const mask::Engine> engine() override { return engine_ ? engine_ : processDefaultEngine(); }
  std::string dataPath(const std::vector<std::string>& parts) override {
    if (noData) return "";
    std::string p = data_.str();
    for (const auto& part : parts) p += "/" + part;
    return p;
  }
  std::optional<obsBuilder> beginObs(std::string_view kind, const planItem& item) override {
    std::optional<obsBuilder> b(hub_.beginObs(kind, item.extraMasks()));
    b->doc.planItem = item.id;
    return b;
  }
  void emit(obsBuilder& b) override {
    b.doc.masked = b.o.Summaries();
    {
      std::lock_guard g(emitMu_);
      emitted.push_back(b.doc);
      limits.push_back(b.limits);
    }
    emitCv_.notify_all();
  }
  // For sensors that emit from threads of their own: a copy of what was emitted, and the wait
  // (for the event, not for a time: the limit only ends a test that would hang) until fn holds
  // for what was emitted.
  std::vector<observationV2> emittedNow() {
    std::lock_guard g(emitMu_);
    return emitted;
  }
  bool waitEmitted(const std::function<bool(const std::vector<observationV2>&)>& fn) {
    std::unique_lock lk(emitMu_);
    return emitCv_.wait_for(lk, std::chrono::seconds(60), [&] { return fn(emitted); });
  }

  void setEngine(std::shared_ptr<const mask::Engine> e) { engine_ = std::move(e); }
  base::fakeClock& fakeClock() { return clock_; }
  std::string dataDir() const { return data_.str(); }
  const platform::testutil::mappedDir& drive() const { return drive_; }

  std::vector<observationV2> emitted;
  std::vector<std::vector<limitV2>> limits;
  std::shared_ptr<base::captureSink> sink;
  bool noData = false;

 private:
  // Observations begin on the engine the test gave, as the agent's begin on the one in force.
  struct quietObsHost final : obsHost {
    explicit quietObsHost(const std::shared_ptr<const mask::Engine>& e) : engine_(e) {}
    std::string nodeKey() override { return "node-key"; }
    std::string tenantId() override { return "tenant"; }
    Buffer* spool() override { return nullptr; }
    std::shared_ptr<const mask::Engine> engine() override { return engine_; }
    void rerunItems(const std::vector<std::string>&) override {}
    const std::shared_ptr<const mask::Engine>& engine_;
  };

  // The engine before the observation host that reads it; the root before the drive: setting the
  // root reloads the volume map.
  platform::testutil::platformRootDir root_;
  platform::testutil::mappedDir drive_;
  halvarine::testutil::tempDir data_{"filehost-data"};
  base::fakeClock clock_;
  base::logger log_{clock_};
  std::shared_ptr<const mask::Engine> engine_;
  std::mutex emitMu_;
  std::condition_variable emitCv_;
  quietObsHost obs_;
  obsHub hub_;
};

// A "file_meta" item of publisher "kyv" over the paths; tests set the rest of its source.
inline planItem metaItem(std::string id, std::vector<std::string> paths) {
  planItem it;
  it.id = std::move(id);
  it.publisher = "kyv";
  it.kind = "file_meta";
  it.instance_key = "web-01";
  it.source = planSource{};
  it.source->kind = "file";
  it.source->paths = std::move(paths);
  return it;
}

// An engine with an empty catalog: ordinary files are of the class "normal".
inline std::shared_ptr<const mask::Engine> catalogEngine() {
  auto c = mask::ParseCatalog(R"({"schema": "kyv.mask-rules.v1", "version": 1})");
  return c ? mask::New(std::make_shared<const mask::Catalog>(std::move(*c)), nullptr) : nullptr;
}

// The grant of publisher "kyv" over the roots.
inline grant::Set grantsOf(std::vector<std::string> roots, int64_t maxFilesPerSource = 0) {
  grant::Grant g;
  g.publisher = "kyv";
  g.roots = std::move(roots);
  g.quota.max_files_per_source = maxFilesPerSource;
  return grant::Set({{"kyv", g}});
}

}  // namespace halvarine::agent::testutil
