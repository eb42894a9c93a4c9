#include "internal/agent/spool/agentobs.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/fake_services_testutil.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

class AgentObsTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"agentobs-test"};
  void SetUp() override { log_.addSink(cap_); }
  std::unique_ptr<Agent> make() {
    auto a = New(log_, tmp_.path().string(), "0.1.1117", Agent::Options{&clk_, {}, {}});
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    return a ? std::move(*a) : nullptr;
  }
  std::vector<std::string> spoolLines(Agent& a) {
    std::vector<std::string> out;
    for (auto& s : a.chan.spool->NextN(1000, 0, nullptr).segs) {
      for (auto& l : s.Lines) out.push_back(l);
      fs::remove(s.Path);
    }
    return out;
  }

  base::fakeClock clk_;
  base::logger log_{clk_};
  std::shared_ptr<base::captureSink> cap_ = std::make_shared<base::captureSink>();
};

TEST_F(AgentObsTest, TheAgentRunsTheBooksAndTheirStateSurvivesARestart) {
  auto a = make();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->obs->inBuild());
  EXPECT_TRUE(cap_->grep("absent=observations").empty());
  obsHub* hub = obsHubOf(*a);
  ASSERT_NE(hub, nullptr);
  {
    base::mutexLock g(a->stateMu);
    a->state.nodeKey = "node-7";
  }
  auto emit = [&] {
    obsItem it;
    it.id = "probe-1";
    it.kind = "probe";
    return hub->itemObservation("error", "source_unreadable", nullptr, bj::object{{"v", 1}}, std::nullopt, it);
  };
  ASSERT_TRUE(emit());
  auto first = spoolLines(*a);
  ASSERT_EQ(first.size(), 1u);
  auto v = bj::parse(first[0]);
  EXPECT_EQ(v.at("node_key"), "node-7");
  EXPECT_EQ(v.at("tenant_id"), "");
  EXPECT_EQ(v.at("read").at("reader"), "failed");
  EXPECT_EQ(a->obs->failing(), std::make_pair(int64_t(1), int64_t(1)));
  hub->changes.changedAt(std::string("probe") + '\0' + "probe-1", "out", clk_.now());
  hub->revs.observe(std::string("probe") + '\0' + "probe-1", "out", "", clk_.now());

  // A repeat is queued as a confirmation; the stop sequence's flushes spool it and write the books.
  ASSERT_TRUE(emit());
  EXPECT_TRUE(spoolLines(*a).empty());
  a->obs->flushConfirms();
  a->obs->writeBooks();
  a->obs->flushChanges();
  auto conf = spoolLines(*a);
  ASSERT_EQ(conf.size(), 1u);
  EXPECT_EQ(bj::parse(conf[0]).at("schema"), "kyv.confirm.v1");
  for (auto* f : {"sent.json", "changes.json", "revisions.json"}) EXPECT_TRUE(fs::exists(tmp_.path() / f)) << f;
  auto t0 = clk_.now();
  a.reset();

  auto b = make();
  ASSERT_TRUE(b);
  obsHub* again = obsHubOf(*b);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->sent.item("probe-1")->n, 1);
  EXPECT_EQ(again->changes.changedAt(std::string("probe") + '\0' + "probe-1", "out", t0 + 1h), tsOf(t0));
  EXPECT_EQ(again->revs.observe(std::string("probe") + '\0' + "probe-1", "out", "", t0).revision, 2);
  // The channel's calls reach the books: a full request clears the digest.
  b->obs->needFull({"probe-1"});
  EXPECT_TRUE(again->sent.item("probe-1")->d.empty());
  EXPECT_EQ(cap_->grep("msg=NEED_FULL items=1 read_now=1").size(), 1u);
}

// The plan service's side of the books: its read digests, the batches they start, and the
// re-read of sources the centre asks for in full.
struct recordingPlans final : testutil::quietPlans {
  void rerunItems(const std::vector<std::string>& keys) override { reruns.push_back(keys); }
  bool readChanged(const observationV2& obs) override { return obs.planItem == "batcher"; }
  void readBatch(const std::vector<std::string>& items, const std::string& at) override {
    batches.emplace_back(items, at);
  }
  std::vector<std::vector<std::string>> reruns;
  std::vector<std::pair<std::vector<std::string>, std::string>> batches;
};

TEST_F(AgentObsTest, NeedFullRereadsThroughThePlansAndTheReadingGoesOutInFull) {
  Agent::Options opt{&clk_, {}, {}};
  auto plans = std::make_unique<recordingPlans>();
  auto* rec = plans.get();
  opt.services.plans = std::move(plans);
  auto made = New(log_, tmp_.path().string(), "0.1.1117", std::move(opt));
  ASSERT_TRUE(made) << made.error().text();
  auto& a = **made;
  obsHub* hub = obsHubOf(a);
  ASSERT_NE(hub, nullptr);
  auto emit = [&](const std::string& id, std::vector<std::string> with = {}) {
    obsItem it;
    it.id = id;
    it.kind = "probe";
    it.readWith = std::move(with);
    return hub->itemObservation("ok", "", nullptr, bj::object{{"v", 1}}, std::nullopt, it);
  };
  ASSERT_TRUE(emit("cfg-1"));
  ASSERT_EQ(spoolLines(a).size(), 1u);
  ASSERT_TRUE(emit("cfg-1"));  // the same reading again: a confirmation
  EXPECT_TRUE(spoolLines(a).empty());
  a.obs->flushConfirms();
  (void)spoolLines(a);

  a.obs->needFull({"cfg-1", "never-sent"});
  ASSERT_EQ(rec->reruns.size(), 1u);
  EXPECT_EQ(rec->reruns[0], std::vector<std::string>{"cfg-1"});
  // The re-read's reading equals the last one sent, and goes out in full all the same.
  ASSERT_TRUE(emit("cfg-1"));
  auto lines = spoolLines(a);
  ASSERT_EQ(lines.size(), 1u);
  auto v = bj::parse(lines[0]);
  EXPECT_EQ(v.at("schema"), "kyv.observation.v2");
  EXPECT_EQ(v.at("seq"), 2);
  // Asked again within 5 minutes: the digest is cleared but nothing is re-read.
  a.obs->needFull({"cfg-1"});
  EXPECT_EQ(rec->reruns.size(), 1u);

  // A reading that differs from the item's last one starts a batch of its read partners at its
  // own time; an item without partners starts none.
  ASSERT_TRUE(emit("batcher", {"p-1", "p-2"}));
  ASSERT_TRUE(emit("cfg-1", {}));
  ASSERT_EQ(rec->batches.size(), 1u);
  EXPECT_EQ(rec->batches[0].first, (std::vector<std::string>{"p-1", "p-2"}));
  auto out = spoolLines(a);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(bj::parse(out[0]).at("read_batch_at").as_string(), rec->batches[0].second);
}

}  // namespace
}  // namespace halvarine::agent
