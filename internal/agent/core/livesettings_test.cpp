/*
 * Drives the live settings with a real agent.conf in a temporary directory, a fake clock and
 * callbacks that record what they were asked to do. The first two tests call configChanged() and
 * serverChange() directly, so they need no threads and no waiting. The last runs watchConfig() on
 * its own thread and moves the clock by hand to show when a change is applied. Steps within a test
 * build on each other: the lists and counters are not reset between them.
 */
#include "internal/agent/core/livesettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts each test as an enrolled agent whose book, settings in force and applied target all come
// from the same file, so that whatever a test sees afterwards comes from its own change.
class LiveSettings : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"livetest"};
  void SetUp() override {
    dir_ = tmp_.str();
    cap_ = std::make_shared<base::captureSink>();
    log_.addSink(cap_);
    book_ = std::make_unique<connBook>(dir_, log_);
    writeConf("server = kyv.example\nchannel = websocket\n");
    auto c = Load(dir_);
    ASSERT_TRUE(c);
    inForce_ = std::make_shared<const Config>(*c);
    book_->applyDialSettings(*c);
    // Without an applied target the first serverChange() would see the starting address as a move
    // still to be made.
    book_->setApplied(c->connTarget());
    // The values go by position in the order of the struct's fields. Neighbours of one type, such
    // as cfgWake_ and srvKick_ or the three counting callbacks, would compile just as well if
    // swapped.
    live_ = std::make_unique<liveSettings>(liveSettings{
        log_, clock_, dir_, *book_, [this] { return inForce_; }, [this] { return enrolled_; }, cfgWake_, srvKick_,
        profMu_,
        [this](eventLevel level, const std::string& t) { events_.push_back(std::string(level.word()) + ": " + t); },
        [this](const std::string& why) { restarts_.push_back(why); }, [this] { ++closeIdle_; }, [this] { ++drops_; },
        [this] { ++cleared_; },
        [this](const base::context&, const std::string& origin, const std::string&) -> base::Status {
          asked_.push_back(origin);
          return answer_;
        },
        [this](const base::Error& e) { return e.is(otherServer_); }, [] { return std::string("https://old:443"); }});
  }
  void writeConf(const std::string& text) { std::ofstream(dir_ + "/agent.conf", std::ios::trunc) << text; }

  std::string dir_;
  base::fakeClock clock_;
  base::logger log_{clock_};
  std::shared_ptr<base::captureSink> cap_;
  std::unique_ptr<connBook> book_;
  // Not replaced when a change is accepted, so later calls of configChanged() still compare with
  // the settings from SetUp().
  std::shared_ptr<const Config> inForce_;
  bool enrolled_ = true;
  base::wakeSignal cfgWake_, srvKick_;
  base::Mutex profMu_;
  std::vector<std::string> events_, restarts_, asked_;
  int closeIdle_ = 0, drops_ = 0, cleared_ = 0;
  base::Status answer_;
  base::Error otherServer_{"another KYV answers"};
  // Declared last and so destroyed first, since it holds references to the members above.
  std::unique_ptr<liveSettings> live_;
};

TEST_F(LiveSettings, ChangesAndWhatTheyDo) {
  // Saved unchanged: logged, nothing restarts, and the server change has nothing to do.
  book_->setNotice("old notice");
  live_->configChanged();
  EXPECT_EQ(cap_->grep("agent.conf changed").size(), 1u);
  EXPECT_TRUE(restarts_.empty());
  // A wait of 0 s succeeds because the notification given earlier is kept until someone waits for
  // it.
  EXPECT_TRUE(srvKick_.wait(base::context::background(), 0s));
  EXPECT_TRUE(live_->serverChange(base::context::background()));
  // The target equals the applied one, so serverChange() returns before it asks for a move, yet
  // still clears the old notice.
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(book_->view().notice, "");

  // Only the proxy: applied at once, connections dropped, no restart.
  writeConf("server = kyv.example\nchannel = websocket\nproxy = http://127.0.0.1:3128\n");
  live_->configChanged();
  EXPECT_EQ(closeIdle_, 1);
  // Both counters rise once because applyDialSettings() reports a changed route. The proxy is left
  // out of the comparison with the settings in force, hence no restart.
  EXPECT_EQ(drops_, 1);
  EXPECT_TRUE(restarts_.empty());

  // A key that does not move the connection restarts the agent once enrolled ...
  writeConf("server = kyv.example\nchannel = poll\n");
  live_->configChanged();
  EXPECT_EQ(restarts_, std::vector<std::string>{"agent.conf changed"});
  // ... and only wakes the enrolment loop before.
  enrolled_ = false;
  // The file still differs from inForce_, so only enrolled_ being false keeps a second restart
  // from being asked for.
  live_->configChanged();
  EXPECT_EQ(restarts_.size(), 1u);
  EXPECT_TRUE(cfgWake_.wait(base::context::background(), 0s));

  // A file that cannot be used leaves everything in force.
  enrolled_ = true;
  // The length of 6 is given because the text contains zero bytes; without it the string would end
  // after the first three.
  writeConf(
      std::string("\xff\xfe"
                  "s\0e\0",
                  6));
  live_->configChanged();
  EXPECT_EQ(book_->view().problem.find("; the settings in use are unchanged") != std::string::npos, true);
  EXPECT_EQ(cap_->grep("agent.conf changed but cannot be used; keeping the settings in force").size(), 1u);
  // The accepted changes before this raised no event, so the rejected file accounts for the only
  // one.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].rfind("error: agent.conf was changed but cannot be used: ", 0), 0u);
  EXPECT_EQ(restarts_.size(), 1u);

  // Deleting the file: empty settings, no problem; a restart since channel was set.
  fs::remove(dir_ + "/agent.conf");
  live_->configChanged();
  EXPECT_EQ(book_->view().problem, "");
  EXPECT_EQ(restarts_.size(), 2u);
}

TEST_F(LiveSettings, ServerChange) {
  writeConf("server = kyv2.example\nchannel = websocket\n");
  live_->configChanged();
  // A new server address alone goes to the server change and does not restart the agent.
  EXPECT_TRUE(restarts_.empty());

  // Not answering: notice, one event, retried later without another event.
  answer_ = base::fail(base::Error("transport: connection refused"));
  EXPECT_FALSE(live_->serverChange(base::context::background()));
  EXPECT_EQ(book_->view().notice.rfind("agent.conf asks for https://kyv2.example", 0), 0u) << book_->view().notice;
  EXPECT_NE(book_->view().notice.find(". Still talking to https://old:443; trying again every minute"),
            std::string::npos);
  EXPECT_FALSE(live_->serverChange(base::context::background()));
  // The notice from the first failure still stands at the second, which is logged but not reported
  // again.
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(cap_->grep("server address change failed; keeping the address in use").size(), 2u);

  // The same centre answers: moved, target recorded, notice cleared, installer answers emptied.
  answer_ = base::ok();
  EXPECT_TRUE(live_->serverChange(base::context::background()));
  EXPECT_EQ(book_->connApplied().rfind("https://kyv2.example", 0), 0u);
  EXPECT_EQ(book_->view().notice, "");
  EXPECT_EQ(cleared_, 1);
  EXPECT_EQ(loadConn(dir_).Applied, book_->connApplied());
  EXPECT_TRUE(live_->serverChange(base::context::background()));  // nothing left
  // Two failed attempts and the successful one; the fourth call found the target already applied
  // and did not ask.
  EXPECT_EQ(asked_.size(), 3u);

  // Another centre: the identity is put aside and the agent restarts.
  writeConf("server = other.example\nchannel = websocket\n");
  live_->configChanged();
  // Wraps otherServer_ so that the fixture's isOtherServer finds it beneath the outer message.
  answer_ = base::fail(base::Error("enrol: another KYV answers", otherServer_));
  // True although the move failed: the restart takes over, so the loop has nothing to retry.
  EXPECT_TRUE(live_->serverChange(base::context::background()));
  EXPECT_EQ(restarts_, std::vector<std::string>{"agent.conf names another KYV"});
  EXPECT_TRUE(fs::exists(dir_ + "/reenrol.pending"));
  EXPECT_EQ(events_.back(),
            "warn: agent.conf now names another KYV (https://other.example:443): this server enrols there again; data "
            "queued for the old KYV is dropped");
}

TEST_F(LiveSettings, WatchSettlesThenApplies) {
  auto [ctx, cancel] = base::context::withCancel(base::context::background(clock_));
  std::jthread watch([&, c = ctx] { live_->watchConfig(c); });
  // Once the watch is asleep it has taken its first stamp, so the write below counts as a change.
  // Advancing the clock earlier could also miss the sleep altogether.
  ASSERT_TRUE(clock_.waitForPending(1));
  clock_.advance(2s);  // nothing changed yet
  ASSERT_TRUE(clock_.waitForPending(1));
  writeConf("server = kyv.example\nchannel = websocket\n#x\n");
  clock_.advance(2s);  // the change is seen: the settling wait begins
  ASSERT_TRUE(clock_.waitForPending(1));
  EXPECT_TRUE(cap_->grep("agent.conf changed").empty());
  writeConf("server = kyv.example\nchannel = websocket\n#xy\n");  // still being written
  clock_.advance(250ms);
  // The stamp differed from the one before, so the loop has gone into another 250 ms round instead
  // of applying the file.
  ASSERT_TRUE(clock_.waitForPending(1));
  EXPECT_TRUE(cap_->grep("agent.conf changed").empty());
  clock_.advance(250ms);  // two equal stamps in a row
  // The file is applied on the watch's thread, so the test has to wait for the log line.
  EXPECT_TRUE(cap_->waitFor("agent.conf changed"));
  cancel();
  watch.join();
  // Counted after the join, when nothing more can be logged: two writes during the settling led to
  // one application.
  EXPECT_EQ(cap_->grep("agent.conf changed").size(), 1u);
}

}  // namespace
}  // namespace halvarine::agent
