#include "internal/agent/registry/regchange.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/registry/registry_testutil.h"

namespace halvarine::agent {
namespace {

using platform::rootHive;
using testutil::registryItem;

struct RegistryChangeTest : ::testing::Test {
  testutil::fakeFileHost host;  // the platform root, and so the registry, of this test
  testutil::systemToken token;
  platform::registry& reg = platform::registry::system();

  platform::regKey key(const std::string& path) { return reg.create(rootHive::HKLM, path).value(); }
  std::string sigOf(const std::string& path) {
    auto k = reg.open(rootHive::HKLM, path).value();
    return fmt::format("{}/{}/{}", k.lastWriteTime().value(), k.values()->size(), k.subkeys()->size());
  }
};

TEST_F(RegistryChangeTest, KeySignatureIsWriteTimeValuesAndSubkeys) {
  auto k = key("SOFTWARE\\Sig");
  for (auto name : {"a", "b", "c"}) ASSERT_TRUE(k.setString(name, "1"));
  auto sig = registryKeySig(reg.open(rootHive::HKLM, "SOFTWARE\\Sig").value());
  EXPECT_EQ(sig, fmt::format("{}/3/0", k.lastWriteTime().value()));
  // The query asks for KEY_QUERY_VALUE alone; a key opened without it cannot be queried.
  EXPECT_EQ(registryKeySig(
                reg.open(rootHive::HKLM, "SOFTWARE\\Sig", platform::KEY_ENUMERATE_SUB_KEYS | platform::KEY_WOW64_64KEY)
                    .value()),
            "?");
  (void)key("SOFTWARE\\Sig\\Sub");
  EXPECT_EQ(
      registryKeySig(
          reg.open(rootHive::HKLM, "SOFTWARE\\Sig", platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY).value()),
      fmt::format("{}/3/1", k.lastWriteTime().value()));
}

TEST_F(RegistryChangeTest, InputSignature) {
  auto k = key("SOFTWARE\\In");
  ASSERT_TRUE(k.setString("v", "1"));
  struct tc {
    std::string path;
    bool ok;
  };
  for (const auto& c : std::vector<tc>{
           {"HKLM\\SOFTWARE\\In", true},
           {"HKEY_LOCAL_MACHINE/software/in", true},
           {"HKLM\\SOFTWARE\\Missing", false},
           {"HKXX\\SOFTWARE\\In", false},
           {"HKLM\\SOFTWARE\\..\\In", false},
       }) {
    auto [sig, ok] = registryInputSig(c.path);
    EXPECT_EQ(ok, c.ok) << c.path;
    EXPECT_EQ(sig, c.ok ? sigOf("SOFTWARE\\In") : "") << c.path;
  }
  // A key the token may not query answers not ok.
  ASSERT_TRUE(k.setSecurity("D:P"));
  EXPECT_FALSE(registryInputSig("HKLM\\SOFTWARE\\In").second);
}

TEST_F(RegistryChangeTest, SnapshotByKindAndRecursion) {
  auto app = key("SOFTWARE\\App");
  ASSERT_TRUE(app.setString("v", "1"));
  (void)key("SOFTWARE\\App\\A\\Deep");
  (void)key("SOFTWARE\\App\\B");
  ASSERT_TRUE(app.setSecurity("D:P(A;;KA;;;SY)(A;;KR;;;BU)"));
  std::vector<std::string> keys{"HKLM\\SOFTWARE\\App", "HKLM\\SOFTWARE\\Gone", "HKZZ\\Nope"};
  std::string top = sigOf("SOFTWARE\\App");
  std::string subs = fmt::format("|A={}|A\\Deep={}|B={}", sigOf("SOFTWARE\\App\\A"), sigOf("SOFTWARE\\App\\A\\Deep"),
                                 sigOf("SOFTWARE\\App\\B"));
  std::string dacl = "|S-1-5-18allow0x000f003f|S-1-5-32-545allow0x00020019";
  struct tc {
    std::string kind;
    bool recursive;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{
           {"registry", false, top},
           {"registry", true, top + subs},
           {"registry_acl", false, top + dacl},
           {"effective_access", true, top + subs + dacl},
       }) {
    auto item = registryItem(c.kind, keys);
    item.source->recursive = c.recursive;
    auto snap = registrySnapshot(item);
    EXPECT_EQ(snap.size(), 2u) << c.kind;  // no entry for a key that is no registry path
    EXPECT_EQ(snap["HKLM\\SOFTWARE\\App"], c.want) << c.kind << c.recursive;
    EXPECT_EQ(snap["HKLM\\SOFTWARE\\Gone"], "absent");
  }
}

TEST_F(RegistryChangeTest, SnapshotWalkIsBoundedAndMarksUnopenableSubkeys) {
  (void)key("SOFTWARE\\Many");
  ASSERT_TRUE(key("SOFTWARE\\Many\\000\\Locked").setSecurity("D:P"));
  for (int i = 1; i < 300; i++) (void)key(fmt::format("SOFTWARE\\Many\\{:03}", i));
  auto item = registryItem("registry", {"HKLM\\SOFTWARE\\Many"});
  item.source->recursive = true;
  std::string sig = registrySnapshot(item)["HKLM\\SOFTWARE\\Many"];
  EXPECT_EQ(std::count(sig.begin(), sig.end(), '|'), kRegistrySnapshotSubkeysMost);
  EXPECT_NE(sig.find("|000\\Locked=?|001="), std::string::npos);
  EXPECT_NE(sig.find("|254="), std::string::npos);
  EXPECT_EQ(sig.find("|255="), std::string::npos);
}

// One poller over an item on the test's fake clock; its signals land in a one-slot queue as the
// item worker's do, and are counted.
struct pollerRun {
  pollerRun(base::fakeClock& clock, planItem item) {
    auto [ctx, cancel] = base::context::withCancel(base::context::background(clock));
    stop = cancel;
    thread = std::jthread([this, ctx, item] {
      pollRegistry(
          ctx,
          [this] {
            signals++;
            slot.notify();
          },
          item);
    });
  }
  ~pollerRun() { stop(); }
  // Waits (for the event, not for a time) until a signal is pending, and takes it.
  bool signalled() { return slot.wait(base::context::background(), std::chrono::seconds(60)); }

  base::wakeSignal slot;
  std::atomic<int> signals{0};
  base::cancelFn stop;
  std::jthread thread;
};

TEST_F(RegistryChangeTest, NotificationSignalsAndRearms) {
  auto k = key("SOFTWARE\\Live");
  auto& clock = host.fakeClock();
  pollerRun p(clock, registryItem("registry", {"HKLM\\SOFTWARE\\Live"}));
  ASSERT_TRUE(clock.waitForPending(1));  // in its wait
  ASSERT_TRUE(k.setString("v", "1"));
  ASSERT_TRUE(p.signalled());
  // Re-armed: the next change signals too; two changes close together give one signal, or two
  // when the poller re-armed between them, never more.
  ASSERT_TRUE(clock.waitForPending(1));
  ASSERT_TRUE(k.setString("v", "2"));
  ASSERT_TRUE(k.setString("w", "2"));
  ASSERT_TRUE(p.signalled());
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_LE(p.signals.load(), 3);
}

TEST_F(RegistryChangeTest, SnapshotCatchesWhatNoNotificationReports) {
  // A key the token may read but not watch, and one created only later: neither can be armed.
  auto quiet = key("SOFTWARE\\Quiet");
  ASSERT_TRUE(quiet.setSecurity("D:P(A;;0x9;;;WD)"));
  auto& clock = host.fakeClock();
  for (const std::string which : {"Quiet", "Later"}) {
    SCOPED_TRACE(which);
    auto item = registryItem("registry", {"HKLM\\SOFTWARE\\" + which});
    regNotifier n(item);
    n.rearm();
    EXPECT_EQ(n.armed(), 0u);
    pollerRun p(clock, item);
    ASSERT_TRUE(clock.waitForPending(1));
    if (which == "Quiet")
      ASSERT_TRUE(quiet.setString("v", "1"));
    else
      (void)key("SOFTWARE\\Later");
    clock.advance(std::chrono::seconds(9));
    ASSERT_TRUE(clock.waitForPending(1));
    EXPECT_EQ(p.signals.load(), 0);  // the snapshot is not due yet
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(p.signalled());
  }
  // A key deleted shows as absent.
  ASSERT_TRUE(reg.deleteTree(rootHive::HKLM, "SOFTWARE\\Later"));
  EXPECT_EQ(registrySnapshot(registryItem("registry", {"HKLM\\SOFTWARE\\Later"}))["HKLM\\SOFTWARE\\Later"], "absent");
}

TEST_F(RegistryChangeTest, SecurityChangeReachesOnlyItemsThatReadIt) {
  auto k = key("SOFTWARE\\Guarded");
  auto& clock = host.fakeClock();
  pollerRun acl(clock, registryItem("registry_acl", {"HKLM\\SOFTWARE\\Guarded"}));
  pollerRun values(clock, registryItem("registry", {"HKLM\\SOFTWARE\\Guarded"}));
  ASSERT_TRUE(clock.waitForPending(2));
  ASSERT_TRUE(k.setSecurity("D:P(A;;KA;;;SY)(A;;KR;;;WD)"));
  ASSERT_TRUE(acl.signalled());
  // Past the next snapshot, which the DACL changes only for the access-list item.
  ASSERT_TRUE(clock.waitForPending(2));
  clock.advance(kRegistrySnapshotEvery);
  ASSERT_TRUE(clock.waitForPending(2));
  EXPECT_EQ(values.signals.load(), 0);
  EXPECT_EQ(acl.signals.load(), 2);
}

TEST_F(RegistryChangeTest, EffectiveAccessPatternIsWatchedThroughItsParent) {
  auto parent = key("SOFTWARE\\Vendors");
  auto item = registryItem("effective_access", {"HKLM\\SOFTWARE\\Vendors\\App*", "HKLM\\SOFTWARE\\Nowhere"});
  regNotifier n(item);
  n.rearm();
  ASSERT_EQ(n.armed(), 1u);
  ASSERT_TRUE(key("SOFTWARE\\Vendors\\App1\\Deep").setString("v", "1"));  // below: the subtree
  EXPECT_TRUE(n.wait(base::context::background(host.fakeClock()), std::chrono::seconds(1)));
  // Spent until re-armed; then closed, nothing is armed.
  ASSERT_TRUE(parent.setString("v", "1"));
  n.close();
  EXPECT_EQ(n.armed(), 0u);
}

}  // namespace
}  // namespace halvarine::agent
