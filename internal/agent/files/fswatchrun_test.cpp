#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/files/fswatch.h"
#include "internal/platform/dirchanges_testutil.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;

bool isWhy(const observationV2& o, std::string_view why) {
  return o.data && o.data->is_object() && o.data->as_object().contains("why") && o.data->at("why").is_string() &&
         o.data->at("why").as_string() == why;
}
bool isFlush(const observationV2& o) {
  return o.data && o.data->is_object() && o.data->as_object().contains("reconciliation") &&
         o.data->at("reconciliation") == false && o.data->as_object().contains("overflow");
}

// One file watch running on a thread of its own over the test host's drive, on its fake clock.
// What the watch threads note and what reaches the change callback are kept, and waited for as
// events (the limits only end a test that would hang).
struct liveWatch {
  testutil::fakeFileHost host;
  contentDigests digests{host};
  grant::Set grants = testutil::grantsOf({});
  planItem item;
  fileWatchSeam seam;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> noted;  // path, action
  std::vector<std::string> changedPaths;
  base::cancelFn stop;
  std::jthread thread;

  liveWatch() {
    item = testutil::metaItem("fw-live", {});
    item.kind = "file_watch";
    seam.noted = [this](const std::string& p, std::string_view a) {
      {
        std::lock_guard g(mu);
        noted.emplace_back(p, std::string(a));
      }
      cv.notify_all();
    };
  }
  ~liveWatch() {
    if (stop) stop();
  }
  std::string win(std::string_view rel = "") const { return host.drive().win(rel); }
  std::string hostPath(std::string_view rel) const { return host.drive().host(rel); }
  base::fakeClock& clock() { return host.fakeClock(); }

  void start(std::vector<std::string> rels, bool recursive = true) {
    item.source->paths.clear();
    for (auto& r : rels) item.source->paths.push_back(win(r));
    item.source->recursive = recursive;
    auto [ctx, cancel] = base::context::withCancel(base::context::background(clock()));
    stop = cancel;
    thread = std::jthread([this, ctx] {
      runFileWatch(
          host, digests, ctx, item, grants,
          [this](const std::vector<std::string>& paths) {
            {
              std::lock_guard g(mu);
              for (auto& p : paths) changedPaths.push_back(p);
            }
            cv.notify_all();
          },
          &seam);
    });
  }
  // Waits until the watch's threads all wait on the clock (the runner and each watch thread).
  void idle(size_t timers) { ASSERT_TRUE(clock().waitForPending(timers)); }
  void advance(base::duration d, size_t timers) {
    idle(timers);
    clock().advance(d);
  }
  bool sawNoted(const std::string& path, const std::string& action) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] {
      return std::find(noted.begin(), noted.end(), std::pair{path, action}) != noted.end();
    });
  }
  bool sawChanged(const std::string& path) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s,
                       [&] { return std::find(changedPaths.begin(), changedPaths.end(), path) != changedPaths.end(); });
  }
  // Waits for an observation that fn accepts; answers it.
  observationV2 observed(const std::function<bool(const observationV2&)>& fn) {
    observationV2 found;
    bool ok = host.waitEmitted([&](const std::vector<observationV2>& all) {
      for (const auto& o : all)
        if (fn(o)) {
          found = o;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(ok) << "no such observation";
    return found;
  }
};

TEST(FileWatchLive, ANamedFileNotYetThereIsReportedAddedAlone) {
  liveWatch w;
  fs::create_directories(w.hostPath("app"));
  w.start({"app/app.conf"}, false);
  w.idle(3);  // the resolver (the file is missing), the runner's flush and the folder's watch
  w.host.drive().write("app/other.txt", "x");
  w.host.drive().write("app/app.conf", "port=8080\n");
  ASSERT_TRUE(w.sawNoted(w.win("app\\app.conf"), "added"));
  w.advance(kWatchFlushEvery, 3);
  auto o = w.observed(isFlush);
  const auto& changes = o.data->at("changes").as_array();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].at("path"), bj::value(w.win("app\\app.conf")));
  EXPECT_EQ(changes[0].at("action"), "added");
  EXPECT_EQ(changes[0].at("size"), 10);
  EXPECT_TRUE(changes[0].as_object().contains("owner"));
  EXPECT_TRUE(w.sawChanged(w.win("app\\app.conf")));
}

TEST(FileWatchLive, AMissingFolderIsWatchedOnceItIsThere) {
  liveWatch w;
  // Neither the folder nor the one above it exists: nothing to watch yet.
  w.start({"gone/later"});
  auto nothing = w.observed([](const observationV2& o) { return o.data && o.data->as_object().contains("missing"); });
  EXPECT_EQ(nothing.data->at("missing"), (bj::array{bj::value(w.win("gone\\later"))}));
  EXPECT_EQ(nothing.status, "ok");
  w.idle(1);  // the resolver's wait
  w.host.drive().write("gone/later/already.txt", "x");
  w.advance(kWatchResolveEvery, 1);
  // The empty snapshot saved at the first start is the baseline: what the folder holds is added.
  auto start = w.observed([](const observationV2& o) { return isWhy(o, "start"); });
  EXPECT_EQ(start.data->at("baseline"), false);
  EXPECT_EQ(start.data->at("changes").as_array().at(0).at("path"), bj::value(w.win("gone\\later\\already.txt")));
  EXPECT_FALSE(w.host.sink->grep("file watch paths changed").empty());
}

TEST(FileWatchLive, ARootDeletedAndMadeAgainIsReboundAndReconciled) {
  liveWatch w;
  w.host.drive().write("app/a.conf", "1");
  w.start({"app"});
  w.idle(2);
  fs::remove_all(w.hostPath("app"));
  // The identity check finds it gone: one root-missing observation while it stays away.
  for (int i = 0; i < 3; i++) w.advance(kWatchIdentityEvery, 2);
  auto gone = w.observed(
      [](const observationV2& o) { return o.data && o.data->as_object().contains("path") && !o.errors.empty(); });
  EXPECT_EQ(gone.errors.at(0), "watched root disappeared; live watching resumes when it is back");
  w.host.drive().write("app/b.conf", "2");
  w.advance(kWatchIdentityEvery, 2);
  auto back = w.observed([](const observationV2& o) { return isWhy(o, "root_replaced"); });
  // The new folder's file is what the walk adds; the removal of a.conf is in it too unless a flush
  // reported it first, as the watch thread and the runner meet the folder's return in either order.
  auto lines = [](const observationV2& o) {
    std::vector<std::string> out;
    for (const auto& c : o.data->at("changes").as_array())
      out.push_back(std::string(c.at("action").as_string()) + " " + std::string(c.at("path").as_string()));
    return out;
  };
  auto rebound = lines(back);
  EXPECT_NE(std::find(rebound.begin(), rebound.end(), "added " + w.win("app\\b.conf")), rebound.end());
  std::string removal = "removed " + w.win("app\\a.conf");
  int removals = 0;
  for (const auto& o : w.host.emittedNow())
    if (o.data && o.data->is_object() && o.data->as_object().contains("changes") && o.data->at("changes").is_array())
      for (const auto& l : lines(o)) removals += l == removal;
  EXPECT_EQ(removals, 1);
  EXPECT_FALSE(w.host.sink->grep("file watch root re-bound").empty());
  EXPECT_EQ(w.host.sink->grep("file watch root missing").size(), 1u);
}

TEST(FileWatchLive, ASilentSwapIsCaughtByTheIdentityCheck) {
  liveWatch w;
  w.host.drive().write("app/a.conf", "1");
  w.start({"app"});
  w.idle(2);
  fs::rename(w.hostPath("app"), w.hostPath("old"));
  w.host.drive().write("app/a.conf", "1");
  w.advance(kWatchIdentityEvery, 2);
  w.observed([](const observationV2& o) { return isWhy(o, "root_replaced"); });
  EXPECT_TRUE(w.host.sink->grep("file watch root missing").empty());
}

TEST(FileWatchLive, AccessRefusedIsReportedOnceAndRetriedWithBackoff) {
  platform::testutil::scriptedChanges script;
  script.refuseOpens(base::Error::sys(EACCES, "Access is denied."));
  liveWatch w;
  fs::create_directories(w.hostPath("app"));
  w.start({"app"});
  std::vector<int> waits;
  for (int s : {2, 4, 8, 16, 32, 60, 60}) {
    w.idle(2);
    int before = script.opens();
    // Just short of the back-off: no new attempt; at it, one.
    w.clock().advance(std::chrono::seconds(s) - 1s);
    w.idle(2);
    EXPECT_EQ(script.opens(), before) << s;
    w.clock().advance(1s);
    w.idle(2);
    EXPECT_EQ(script.opens(), before + 1) << s;
  }
  auto all = w.host.emittedNow();
  int errors = 0;
  for (const auto& o : all)
    if (o.status == "error") {
      errors++;
      EXPECT_EQ(o.reasonCode, "access_denied");
    }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(w.host.sink->grep("ReadDirectoryChangesW").size(), 1u);
}

TEST(FileWatchLive, ScriptedLossesMakeAPartialFlushAndAReconciliation) {
  platform::testutil::scriptedChanges script;
  liveWatch w;
  fs::create_directories(w.hostPath("app"));
  w.start({"app"});
  w.idle(2);
  script.push({"", {}});  // a read of 0 bytes: the platform dropped the changes
  ASSERT_TRUE(w.sawNoted("", "overflow"));
  w.advance(kWatchFlushEvery, 2);
  auto o = w.observed(isFlush);
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "partial_coverage");
  w.observed([](const observationV2& x) { return isWhy(x, "overflow"); });
  // Error 1022 is a loss too; records of other action codes are passed over.
  script.push({"", platform::errNotifyEnumDir()});
  script.records({{9, "odd"}, {platform::FILE_ACTION_ADDED, "new.txt"}});
  ASSERT_TRUE(w.sawNoted(w.win("app\\new.txt"), "added"));
  std::lock_guard g(w.mu);
  EXPECT_EQ(std::count(w.noted.begin(), w.noted.end(), std::pair<std::string, std::string>{"", "overflow"}), 2);
  EXPECT_EQ(w.noted.size(), 3u);
}

TEST(FileWatchLive, ASubfoldersAttributesWakeOnlyTheCallback) {
  liveWatch w;
  fs::create_directories(w.hostPath("app/sub"));
  w.start({"app"});
  w.idle(2);
  ::chmod(w.hostPath("app/sub").c_str(), 0750);
  ASSERT_TRUE(w.sawChanged(w.win("app\\sub")));
  size_t before = w.host.emittedNow().size();
  w.advance(kWatchFlushEvery, 2);
  w.idle(2);
  EXPECT_EQ(w.host.emittedNow().size(), before);  // nothing to flush: no observation lists it
}

TEST(FileWatchLive, TwentyThousandCreatesGivePartialCoverageAndAReconciliation) {
  liveWatch w;
  fs::create_directories(w.hostPath("bulk"));
  w.start({"bulk"});
  w.idle(2);
  for (int i = 0; i < 20000; i++) std::ofstream(w.hostPath(fmt::format("bulk/f{:05}", i)));
  {
    std::unique_lock lk(w.mu);
    ASSERT_TRUE(w.cv.wait_for(lk, 120s, [&] {
      return w.noted.size() > size_t(kWatchMaxRecords) ||
             std::find(w.noted.begin(), w.noted.end(), std::pair<std::string, std::string>{"", "overflow"}) !=
                 w.noted.end();
    }));
  }
  w.advance(kWatchFlushEvery, 2);
  auto o = w.observed(isFlush);
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "partial_coverage");
  auto rec = w.observed([](const observationV2& x) { return isWhy(x, "overflow"); });
  EXPECT_EQ(rec.data->at("files"), kWatchMaxRecords);
  EXPECT_EQ(rec.reasonCode, "quota_exceeded");
}

}  // namespace
}  // namespace halvarine::agent
