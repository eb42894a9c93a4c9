// What the osquery input watches read, and the poller on the fake clock over real files and the
// registry stand-in.
#include "internal/agent/osquery/inputs.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/registry/registry_testutil.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/registry.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only the item's kind follows the argument; the source's kind is fixed. A non-osquery item can
// therefore still carry an osquery source and query.
planItem osqueryItem(const std::string& id, const std::string& query, bool onChange = true,
                     const std::string& kind = "osquery") {
  planItem it;
  it.id = id;
  it.kind = kind;
  it.source = planSource{};
  it.source->kind = "osquery";
  it.source->query = query;
  it.schedule.on_change = onChange;
  return it;
}

const std::vector<std::string> kFirewall = {
    R"(registry:HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\FirewallRules)",
    R"(registry:HKLM\SOFTWARE\Policies\Microsoft\WindowsFirewall\FirewallRules)"};

TEST(OsqueryInputs, WholeWordsOfTheLowerCasedQuery) {
  struct {
    const char* text;
    const char* word;
    bool want;
  } words[] = {
      {"select * from windows_firewall_rules", "windows_firewall_rules", true},
      {"select * from windows_firewall_rules_v2", "windows_firewall_rules", false},
      {"select * from my_windows_firewall_rules", "windows_firewall_rules", false},
      {"select * from my_deb_packages join deb_packages using (name)", "deb_packages", true},
      {"deb_packages", "deb_packages", true},
      {"x.deb_packages;", "deb_packages", true},
      {"deb_packages2", "deb_packages", false},
      {"Xdeb_packages", "deb_packages", true},  // only lower-case letters join a word
      {"", "deb_packages", false},
  };
  for (const auto& c : words) EXPECT_EQ(containsWord(c.text, c.word), c.want) << c.text;

  EXPECT_EQ(osqueryReadFiles(osqueryItem("a", "SELECT * FROM Windows_Firewall_Rules")), kFirewall);
  EXPECT_TRUE(osqueryReadFiles(osqueryItem("a", "select * from windows_firewall_rules_v2")).empty());
  EXPECT_EQ(osqueryReadFiles(osqueryItem("a", "select 1 -- deb_packages")),
            std::vector<std::string>{"/var/lib/dpkg/status"})
      << "a comment counts";
  EXPECT_TRUE(osqueryReadFiles(osqueryItem("a", "select * from deb_packages", true, "registry")).empty());
  planItem noSource = osqueryItem("a", "select * from deb_packages");
  noSource.source.reset();
  EXPECT_TRUE(osqueryReadFiles(noSource).empty());
}

// Three of the five items drop out: one is not on-change, one names no table of the list and one
// is of another kind. The slash in "pk/1" comes back as an underscore in the entry name.
TEST(OsqueryInputs, OnlyOnChangeItemsThatReadAWatchedTableAreWatched) {
  auto w = osqueryWatches(
      {osqueryItem("pk/1", "select * from deb_packages"), osqueryItem("plain", "select * from deb_packages", false),
       osqueryItem("other", "select * from processes"), osqueryItem("fw", "select * from windows_firewall_rules"),
       osqueryItem("files", "select * from deb_packages", true, "file_meta")});
  EXPECT_EQ(w, (std::vector<osqWatch>{{"wp:pk_1", {"/var/lib/dpkg/status"}}, {"wp:fw", kFirewall}}));
}

// Runs the real poller on its own thread against a fake clock and a mapped drive. The test thread
// changes inputs while the poller sleeps and then moves the clock, so each reading sees finished
// writes.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(drive_.host("var/lib/dpkg")); }
  void TearDown() override { stop(); }
  void start(std::vector<osqWatch> watches, base::duration interval = kOsqueryInputPoll) {
    interval_ = interval;
    auto [ctx, cancel] = base::context::withCancel(base::context::background(clock_));
    cancel_ = cancel;
    poller_ = std::jthread([this, ctx, watches] {
      pollOsqueryInputs(
          ctx, watches,
          [this](const std::vector<std::string>& names) {
            base::mutexLock g(mu_);
            fired_.push_back(names);
          },
          interval_);
    });
    // The poller sleeps only after taking its baseline, so a write made once start has returned
    // counts as a change.
    ASSERT_TRUE(clock_.waitForPending(1));
  }
  void stop() {
    // The cancel must come first: the poller leaves its loop only when the context ends, and join
    // would otherwise wait for good.
    if (cancel_) cancel_();
    if (poller_.joinable()) poller_.join();
  }
  // One reading: 10 s on; answers what fired at it.
  std::vector<std::string> reading() {
    // The count before the step tells a new firing from an old one still at the back of the list.
    size_t before;
    {
      base::mutexLock g(mu_);
      before = fired_.size();
    }
    clock_.advance(interval_);
    // A pending sleep means that the round is over, callback included, so fired_ is complete when
    // it is read below.
    EXPECT_TRUE(clock_.waitForPending(1));
    base::mutexLock g(mu_);
    return fired_.size() > before ? fired_.back() : std::vector<std::string>{};
  }
  void write(const std::string& rel, const std::string& text) { std::ofstream(drive_.host(rel)) << text; }

  platform::testutil::mappedDir drive_{'C'};
  base::fakeClock clock_;
  base::duration interval_{};
  base::Mutex mu_;
  std::vector<std::vector<std::string>> fired_ GUARDED_BY(mu_);
  base::cancelFn cancel_;
  // Declared last so that it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread poller_;
};

using names = std::vector<std::string>;

TEST_F(PollerTest, AChangeFiresOnceItHasHeldStillForOneReading) {
  write("var/lib/dpkg/status", "Package: a\n");
  write("other", "1");
  start({{"wp:a", {"/var/lib/dpkg/status"}}, {"wp:b", {"/var/lib/dpkg/status"}}, {"wp:c", {"/other"}}});
  EXPECT_EQ(reading(), names{});
  write("var/lib/dpkg/status", "Package: a\nPackage: b\n");
  EXPECT_EQ(reading(), names{}) << "not yet settled";
  EXPECT_EQ(reading(), (names{"wp:a", "wp:b"})) << "both items over the input, in order";
  EXPECT_EQ(reading(), names{});

  // Changing between every two readings: never settles, never fires.
  for (int i = 0; i < 4; ++i) {
    // Two to five characters, so the size differs at each reading and the test does not lean on
    // the file system's time resolution.
    write("other", std::string(size_t(i + 2), 'x'));
    EXPECT_EQ(reading(), names{}) << i;
  }
  // c has held still since its last change: it fires, while a and b have only just changed.
  write("var/lib/dpkg/status", "changed again\n");
  EXPECT_EQ(reading(), names{"wp:c"});
}

TEST_F(PollerTest, AFiringMovesEveryBaselineAndAWatchFiresAtMostOnceIn15s) {
  write("one", "1");
  write("two", "2");
  start({{"wp:one", {"/one"}}, {"wp:two", {"/two"}}});
  // One changes before 10 s and two before 20 s. At 20 s one is settled and fires, and the
  // baselines of both move, so at 30 s two equals its baseline.
  write("one", "11");
  EXPECT_EQ(reading(), names{});
  write("two", "22");  // changed, not yet settled, when one fires
  EXPECT_EQ(reading(), names{"wp:one"});
  EXPECT_EQ(reading(), names{}) << "two's change was taken into the baseline";

  stop();

  // Read every 5 s, a watch that fired waits 15 s before it fires again.
  start({{"wp:one", {"/one"}}}, 5s);
  write("one", "1111");
  EXPECT_EQ(reading(), names{});
  EXPECT_EQ(reading(), names{"wp:one"});  // 10 s
  fs::remove(drive_.host("one"));
  // A missing file compares as the all-zero reading, which differs from the baseline of four
  // bytes.
  EXPECT_EQ(reading(), names{});  // 15 s: gone, a change
  EXPECT_EQ(reading(), names{});  // 20 s: settled, 10 s after the firing
  // 25 s less the firing at 10 s is 15 s, which just meets the limit because the comparison is >=.
  EXPECT_EQ(reading(), names{"wp:one"}) << "25 s; a file that went away counts as a change";
}

TEST_F(PollerTest, ARealCopyOfTheDpkgStatusAndARegistryKeyCreatedLater) {
  testutil::fakeFileHost host;  // the registry of this test
  testutil::systemToken token;
  // Looks at the machine's own file, past the mapping, so the test needs a host with a dpkg status
  // file.
  ASSERT_TRUE(fs::exists("/var/lib/dpkg/status"));
  fs::copy_file("/var/lib/dpkg/status", drive_.host("var/lib/dpkg/status"));
  auto [st, ok] = inputStat("/var/lib/dpkg/status");
  ASSERT_TRUE(ok);
  EXPECT_EQ(st.size, int64_t(fs::file_size("/var/lib/dpkg/status")));
  EXPECT_GT(st.mtime, 0);
  EXPECT_TRUE(st.stamp.empty());
  // Looked up under the mapped drive, where nothing was written at this path.
  EXPECT_FALSE(inputStat("/var/lib/rpm/Packages").second);
  EXPECT_FALSE(inputStat("registry:HKLM\\SOFTWARE\\Nothing").second);
  EXPECT_FALSE(inputStat("Registry:HKLM\\SOFTWARE").second) << "the prefix is case-sensitive";

  std::string key = R"(SOFTWARE\Policies\Microsoft\WindowsFirewall\FirewallRules)";
  start({{"wp:fw", kFirewall}});
  // Both keys are missing from the baseline and from this reading, so nothing has changed yet.
  EXPECT_EQ(reading(), names{});
  auto k = platform::registry::system().create(platform::rootHive::HKLM, key);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->setString("rule", "v2.30|Action=Block"));
  auto [sig, there] = inputStat("registry:HKLM\\" + key);
  ASSERT_TRUE(there);
  // An empty signature would equal the reading of a missing key, and creating the key would then
  // go unnoticed.
  EXPECT_FALSE(sig.stamp.empty());
  EXPECT_EQ(reading(), names{});
  EXPECT_EQ(reading(), names{"wp:fw"}) << "once the signature was the same for two readings";
}

}  // namespace
}  // namespace halvarine::agent
