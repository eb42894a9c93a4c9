/*
 * Exercises the grant and throttle code with real signatures and real threads. Freshly made keys
 * sign small grant documents, which go through a profile into the set builder, and the tests read
 * back the versions kept, the warnings logged and the fingerprint. The gate test is one continuous
 * sequence: its counters and idle count build on the entries taken and released before them, so
 * its steps cannot be reordered. The last test checks the bounds on an item's probe wait.
 */
#include "internal/agent/plan/grants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/c05/edkey_testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

std::string keyID(const testutil::edKey& k) {
  static constexpr unsigned char prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  return c05::KeyID(std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) + k.raw());
}

// The signature covers the document as serialized before the signature member is added, so that
// member must go in last.
std::string signedGrant(const testutil::edKey& k, const std::string& publisher, int64_t version) {
  bj::object doc = {{"schema", "kyv.publisher-grant.v1"}, {"publisher", publisher}, {"version", version}};
  auto input = c05::DocumentInput(c05::kTagPublisherGrant, bj::serialize(doc));
  doc["signature"] = {{"alg", "Ed25519"}, {"key_id", keyID(k)}, {"value", k.sign(*input)}};
  return bj::serialize(doc);
}

TEST(LoadGrants, VerifiedSetAndOneWarningPerRefusedGrant) {
  testutil::edKey kyv, acme;
  profileDoc p;
  p.pack_keys = {{keyID(kyv), "kyv", kyv.pub()}, {keyID(acme), "acme", acme.pub()}, {"bad", "kyv", "AAAA"}};
  // Two of the five are refused: acme's key signing for kyv, and the text that does not parse. The
  // closing kyv grant at version 2 is older than the 3 already held, so it loses without a
  // warning.
  p.publisher_grants = {signedGrant(kyv, "kyv", 3), signedGrant(acme, "kyv", 9), "{", signedGrant(acme, "acme", 1),
                        signedGrant(kyv, "kyv", 2)};
  base::logger log;
  auto sink = std::make_shared<base::captureSink>();
  log.addSink(sink);
  grant::Set s = loadGrants(p, log);
  EXPECT_EQ(s.find("acme")->version, 1);
  EXPECT_EQ(s.find("kyv")->version, 3);
  auto lines = sink->grep("GRANT_INVALID");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("does not match grant publisher"), std::string::npos) << lines[0];
  EXPECT_EQ(keyChain(p).pub.size(), 2u);
}

TEST(GrantState, InstallReplacesTheSetWhole) {
  testutil::edKey kyv;
  profileDoc p;
  p.pack_keys = {{keyID(kyv), "kyv", kyv.pub()}};
  grantState g(2);
  EXPECT_TRUE(g.current()->empty());
  base::logger log;
  p.publisher_grants = {signedGrant(kyv, "kyv", 1)};
  std::string fp = g.install(p, log);
  EXPECT_EQ(fp, grant::grantFingerprint(*g.current()));
  EXPECT_TRUE(fp.starts_with("kyv@1#")) << fp;
  auto before = g.current();
  p.publisher_grants = {signedGrant(kyv, "kyv", 4)};
  EXPECT_TRUE(g.install(p, log).starts_with("kyv@4#"));
  EXPECT_EQ(before->find("kyv")->version, 1);  // a reader keeps the set it took
  EXPECT_EQ(g.current()->find("kyv")->version, 4);
  p.publisher_grants.clear();
  EXPECT_EQ(g.install(p, log), "");
  EXPECT_TRUE(g.current()->empty());
}

TEST(ReadGate, SlotsWaitsReleaseAndStatistics) {
  // Half of 1 rounds down to 0 and is raised to 2, half of 6 is 3 as it stands, and half of 64 is
  // 32, cut to 4.
  EXPECT_EQ(readGate::slotsFor(1), 2);
  EXPECT_EQ(readGate::slotsFor(6), 3);
  EXPECT_EQ(readGate::slotsFor(64), 4);

  std::atomic<int> idle = 0;
  readGate gate(2, [&idle] { idle++; });
  auto bg = base::context::background();
  auto a = gate.enter(bg);
  auto b = gate.enter(bg);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.waited, base::duration(0));

  // A read at the full gate whose context is cancelled gets no slot.
  auto [ctx, cancel] = base::context::withCancel(bg);
  // Both slots stay held until the join, so enter can end only through the cancellation, whether
  // that comes before or during the wait.
  std::jthread canceller([c = cancel] { c(); });
  auto refused = gate.enter(ctx);
  canceller.join();
  EXPECT_FALSE(refused.ok);
  // A refused entry has an empty release, so callers must check ok before calling it.
  EXPECT_FALSE(refused.release);

  // A waiting read takes the slot that a release frees; a second release frees nothing more.
  readGate::entry waited;
  // The thread may reach the gate before or after the release below; it gets the slot either way,
  // so no wait time is asserted.
  std::jthread waiter([&] { waited = gate.enter(bg); });
  a.release();
  waiter.join();
  ASSERT_TRUE(waited.ok);
  a.release();
  auto st = gate.stats();
  EXPECT_EQ(st.at("busy").as_int64(), 2);
  EXPECT_EQ(st.at("peak").as_int64(), 2);
  EXPECT_EQ(st.at("slots").as_int64(), 2);
  // Counts a, b and the waiter; the cancelled read returned before the counter was raised.
  EXPECT_EQ(st.at("reads").as_int64(), 3);
  b.release();
  EXPECT_EQ(idle, 0) << "a read still holds a slot";
  waited.release();
  EXPECT_EQ(gate.stats().at("busy").as_int64(), 0);
  EXPECT_EQ(idle, 1);
  // A burst right after the one before gives its memory back too: it may be the plan's last.
  auto again = gate.enter(bg);
  again.release();
  again.release();
  EXPECT_EQ(idle, 2);

  auto none = enterGate(nullptr, bg);
  EXPECT_TRUE(none.ok);
  none.release();
}

TEST(ProbeSlotWait, IntervalButAtLeastAMinute) {
  planItem it;
  it.schedule.interval_s = 30;
  EXPECT_EQ(probeSlotWait(it), 60s);
  it.schedule.interval_s = 300;
  EXPECT_EQ(probeSlotWait(it), 300s);
  // A centre's number that no duration holds is bounded before it becomes one.
  for (int64_t far : {int64_t(9'223'372'037), INT64_MAX}) {
    // The first value is one second more than 64-bit nanoseconds can hold.
    it.schedule.interval_s = far;
    EXPECT_EQ(probeSlotWait(it), std::chrono::seconds(base::kLongestPeerSeconds));
  }
}

}  // namespace
}  // namespace halvarine::agent
