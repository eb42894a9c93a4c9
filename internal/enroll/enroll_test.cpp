/*
 * Covers link parsing, agent payloads, refusal errors and the signed core with plain tests, and
 * the network path with a fixture that talks to a test centre. In the fixture, enrolFrom chains
 * FetchBootstrap, AgentPayload, Start and Confirm, each step fed by the one before. The tests then
 * compare three views of the outcome: the returned result, the files in the data directory, and
 * the centre's own records. The platform root and the device key name are set for the whole
 * process, so they are in place before the first enrolment and the root is given back after each
 * test.
 */
#include "internal/enroll/enroll.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/devkey/devkey.h"
#include "internal/enroll/centre_testutil.h"
#include "internal/enroll/randfail_testutil.h"
#include "internal/platform/paths.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::enroll {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A row with an empty err must parse and give the origin; any other row must fail with text that
// contains err, so a fragment of the message is enough. The link host is set first because the web
// form is matched against it.
TEST(Parse, LinkForms) {
  setLinkHost("get.kyvorb.com");
  std::string u = "https://c.example:8443/v1/profile/p1";
  struct testCase {
    std::string link;
    std::string err;  // empty: parses
    std::string origin;
  };
  for (const testCase& c : {
           testCase{R"(  {"v":7,"u":")" + u + R"(","c":"code","f":"pin"}  )", "", "https://c.example:8443"},
           testCase{R"({"v":"1","u":")" + u + R"(","c":"code","f":"pin"})", "cannot unmarshal", ""},
           testCase{"KYVORB://enroll?u=" + u + "&c=co+de&f=pin&t=ten", "", "https://c.example:8443"},
           testCase{"kyvorb://Enroll?u=" + u + "&c=code&f=pin", "neither", ""},
           testCase{"https://GET.kyvorb.com/e#u=https%3A%2F%2Fc.example%2Fx&c=code&f=pin", "", "https://c.example"},
           testCase{"https://get.kyvorb.com:443/e#u=" + u + "&c=code&f=pin", "neither", ""},
           testCase{"https://get.kyvorb.com/e#", "neither", ""},
           testCase{"https://get.kyvorb.com/e#u=%zz", "neither", ""},
           testCase{"https://get.kyvorb.com/e#u=%2541;x", "malformed", ""},
           testCase{"kyvorb://enroll?u=" + u + "&c=code", "enroll payload: u, c and f are required", ""},
           testCase{"kyvorb://enroll?u=http://c.example/x&c=code&f=pin", "enroll payload: u must be an https URL", ""},
           testCase{"not a link", "neither", ""},
       }) {
    auto p = Parse(c.link);
    if (c.err.empty()) {
      // An ASSERT leaves the whole test, so one row that fails here hides the rows after it; it
      // also has to come before p is dereferenced.
      ASSERT_TRUE(p) << c.link << ": " << p.error().text();
      EXPECT_EQ(p->Origin, c.origin) << c.link;
      EXPECT_FALSE(p->Agent);
      EXPECT_FALSE(p->Authenticator);
    } else {
      ASSERT_FALSE(p) << c.link;
      EXPECT_NE(p.error().text().find(c.err), std::string::npos) << c.link << ": " << p.error().text();
    }
  }
  // The first of two c members wins and a plus sign decodes to a space, so the code is "co de" and
  // not "second". The suffix goes onto the enrolment path at the origin; nothing of the profile
  // URL's own path is left.
  auto uri = Parse("kyvorb://enroll?u=" + u + "&c=co+de&f=pin&t=ten&c=second");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->Code, "co de");
  EXPECT_EQ(uri->Tenant, "ten");
  EXPECT_EQ(uri->path("/challenge"), "https://c.example:8443/v1/enroll/challenge");

  auto authn = Parse(R"({"u":"https://c.example/v1/authn/enroll","c":"c","f":"f"})");
  ASSERT_TRUE(authn);
  EXPECT_TRUE(authn->Authenticator);
  // No centre runs in this test, so the exact text shows that Start turns the payload down itself
  // and does not merely report a failed connection.
  auto st = Start(base::context::background(), *authn);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "this link adds an organisation account (authenticator), not a VPN profile");
}

TEST(AgentPayload, CodeAndOrigin) {
  Bootstrap b;
  b.profile_url = "https://c/v1/profile/p";
  b.tenant_id = "t";
  // A token of blanks counts as no token, so a code of 22 characters is made. The slash that ends
  // the origin is cut, or path would give a double slash.
  auto p = AgentPayload(b, "https://c:1/", " \t ", "pin");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Code.size(), 22u);
  EXPECT_EQ(p->Origin, "https://c:1");
  EXPECT_TRUE(p->Agent);
  EXPECT_EQ(p->path(""), "https://c:1/v1/agent/enroll");
  EXPECT_NE(AgentPayload(b, "https://c", "", "pin")->Code, p->Code);
  EXPECT_EQ(AgentPayload(b, "https://c", " tok ", "pin")->Code, "tok");
  {
    // A random source that fails makes no code; a given token needs none.
    halvarine::testutil::failingRandom failing;
    // The inner braces matter: the failing source replaces one shared by the whole process and
    // must be gone before a later test needs random bytes.
    auto none = AgentPayload(b, "https://c", "", "pin");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "enrolment code: the random source failed");
    auto given = AgentPayload(b, "https://c", "tok", "pin");
    ASSERT_TRUE(given);
    EXPECT_EQ(given->Code, "tok");
  }
}

TEST(RejectedError, WaitAndText) {
  struct testCase {
    RejectedError r;
    std::string text;
    base::duration wait;
  };
  // A RetryAfter of zero falls back to a wait that depends on the state: an hour for blocked, a
  // day for rejected. A value above zero is taken as seconds, so 120 replaces the day.
  for (const testCase& c : {testCase{{"blocked", "", 0}, "enrolment blocked", 1h},
                            testCase{{"rejected", "not ours", 0}, "enrolment rejected: not ours", 24h},
                            testCase{{"rejected", "", 120}, "enrolment rejected", 120s}}) {
    EXPECT_EQ(c.r.Error(), c.text);
    EXPECT_EQ(c.r.Wait(), c.wait);
    // Callers add context as the error travels up, so the refusal has to be found again beneath a
    // wrapper, with its state and retry time intact.
    base::Error e = base::wrap("enroll", c.r.asError());
    auto back = asRejected(e);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->State, c.r.State);
    EXPECT_EQ(back->RetryAfter, c.r.RetryAfter);
    EXPECT_EQ(e.text(), "enroll: " + c.text);
  }
  // The same words without the carried refusal are not enough; asRejected does not go by the text.
  EXPECT_FALSE(asRejected(base::Error("enrolment rejected")));
}

// Gives each test its own directory, platform root and store, plus a log that can be searched. One
// device key name serves all the tests, so TearDown must delete the key or the next test would
// find it and not log a created one.
class CentreTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"enroll"};
  void SetUp() override {
    dir = tmp_.path();
    fs::create_directories(dir / "platform");
    platform::setPlatformRoot((dir / "platform").string());
    devkey::setKeyName("enroll-test");
    data = (dir / "data").string();
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a store
    // that was not set up.
    ASSERT_TRUE((store::Store{data}).Init());
    log.addSink(cap);
  }
  void TearDown() override {
    // The key is deleted while the test's platform root is still in force; resetting the root
    // first would make the deletion run under another one.
    devkey::DeleteCNG();
    platform::setPlatformRoot("");
  }
  // Stops at the first step that fails and hands back that step's error unchanged, so a test can
  // tell a refusal from a wait for approval. The slash added to the origin is one AgentPayload has
  // to remove.
  base::Result<Result> enrolFrom(testutil::testCentre& c, std::string token = "") {
    auto b = FetchBootstrap(ctx, c.origin, c.fingerprint);
    if (!b) return std::unexpected(b.error());
    auto p = AgentPayload(*b, c.origin + "/", token, c.fingerprint);
    if (!p) return std::unexpected(p.error());
    auto ch = Start(ctx, *p);
    if (!ch) return std::unexpected(ch.error());
    return Confirm(ctx, log, data, *p, *ch, "1.2.3", facts());
  }
  static DeviceFacts facts() {
    DeviceFacts f;
    f.Hostname = "host1";
    f.Kind = "server";
    f.HardwareID = {{"hostname", "host1"}, {"smbios_uuid", "u"}, {"domain", ""}};
    return f;
  }
  fs::path dir;
  std::string data;
  base::context ctx = base::context::background();
  base::logger log;
  // Shared with the logger, so the tests can count the lines an enrolment wrote.
  std::shared_ptr<base::captureSink> cap = std::make_shared<base::captureSink>();
};

TEST_F(CentreTest, FirstContactBootstrapAndEnrolment) {
  testutil::testCentre c;
  ASSERT_TRUE(c.ok());
  auto pin = TOFUPin(ctx, c.origin);
  ASSERT_TRUE(pin) << pin.error().text();
  // 32 bytes in base64 without padding take 43 characters, the form in which the pin is stored.
  EXPECT_EQ(pin->size(), 43u);
  store::Pin asPin;
  asPin.spki = *pin;
  EXPECT_EQ(asPin.PinString(), c.pin);

  // This pin has the right length and alphabet, so the failure comes from the mismatch and not
  // from a malformed pin.
  auto wrong = FetchBootstrap(ctx, c.origin, base::base64RawURL(std::string(32, 'x')));
  EXPECT_FALSE(wrong);

  auto r = enrolFrom(c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ProfileID, c.profileID);
  EXPECT_FALSE(r->DeviceID.empty());
  store::Store s{data};
  auto d = s.Device();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->device_id, r->DeviceID);
  EXPECT_EQ(d->key_ref, "cng:software");
  EXPECT_EQ(d->key_type, "file");
  auto t = s.Trust(c.profileID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->pinned_from, "enroll");
  // Reads the profile and its trust record back from disk, which shows that the stored pair still
  // verifies without the centre.
  EXPECT_TRUE(store::VerifyProfile(*s.SignedProfile(c.profileID), *t));
  EXPECT_EQ(cap->grep("key=created").size(), 1u);
  EXPECT_EQ(cap->grep("msg=enrolled").size(), 1u);
  EXPECT_FALSE(fs::exists(data + "/pending.json"));

  // A second enrolment under the same profile starts from a fresh key.
  auto key1 = d->key_id;
  auto again = enrolFrom(c);
  ASSERT_TRUE(again) << again.error().text();
  // The only device record names this same profile, so no other network needs the old key.
  // SecondProfileReusesTheKey shows the opposite case.
  EXPECT_NE(again->KeyID, key1);
}

// Between the centre's "active" answer and the stored device record lies the profile download:
// a failure or a crash there must let the next attempt finish the same device, not enrol a second.
TEST_F(CentreTest, AnActiveAnswerIsKeptUntilTheDeviceRecordIsStored) {
  testutil::testCentre c;
  ASSERT_TRUE(c.ok());
  // The fault covers the profile path alone: the centre still accepts and records the device, and
  // the download that follows gets the 503.
  ASSERT_FALSE(c.ctl("fail", {{"path_prefix", "/v1/profile/"}, {"status", 503}, {"body", "busy"}}).is_null());
  auto r = enrolFrom(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("profile download"), std::string::npos) << r.error().text();
  auto kept = LoadPending(data);
  ASSERT_TRUE(kept) << "the answer is kept";
  auto devices = c.record("enrolment");
  ASSERT_EQ(devices.size(), 1u);
  // Checks the kept state against the centre's record, since a different device id would make the
  // next attempt ask about the wrong device.
  EXPECT_EQ(kept->device_id, devices[0].at("device_id").as_string());
  EXPECT_FALSE((store::Store{data}).Device());

  ASSERT_FALSE(c.ctl("clear_faults").is_null());
  // Poll needs nothing but the kept state: it fetches the profile, stores the device record under
  // the same id and then removes pending.json.
  auto done = Poll(ctx, log, data, *kept);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->DeviceID, kept->device_id);
  EXPECT_EQ((store::Store{data}).Device()->device_id, kept->device_id);
  EXPECT_FALSE(fs::exists(data + "/pending.json"));
  EXPECT_EQ(c.record("enrolment").size(), 1u) << "one device at the centre";
}

// A device record that cannot be read may belong to another profile sharing the key: the key
// stays for the next enrolment.
TEST_F(CentreTest, ADamagedDeviceRecordKeepsTheKey) {
  testutil::testCentre c;
  ASSERT_TRUE(c.ok());
  auto r1 = enrolFrom(c);
  ASSERT_TRUE(r1) << r1.error().text();
  // Leaves a record that exists but stops in the middle of a member name. The temporary stream
  // closes at the end of the statement, so the damaged text is on disk before the next enrolment
  // reads it.
  std::ofstream(data + "/devices/" + c.profileID + ".json", std::ios::trunc) << "{\"schema\": 1, \"device_";
  auto r2 = enrolFrom(c);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->KeyID, r1->KeyID);
}

TEST_F(CentreTest, SecondProfileReusesTheKey) {
  testutil::testCentre a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  auto r1 = enrolFrom(a);
  ASSERT_TRUE(r1) << r1.error().text();
  auto r2 = enrolFrom(b);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r1->KeyID, r2->KeyID);
  auto reused = cap->grep("key=reused");
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_NE(reused[0].find("other_networks_sharing=1"), std::string::npos);
  // Enrolling with a second centre adds a profile but does not move the selection away from the
  // first.
  EXPECT_EQ((store::Store{data}).Selected(), a.profileID);
}

// Takes one device through waiting, rejected, approved, blocked and forgotten, then a failing
// server. The order counts, as each control call acts on the state the one before it left at the
// centre.
TEST_F(CentreTest, PendingThenApprovedRejectedBlockedGone) {
  testutil::testCentre c({"--approval", "manual"});
  ASSERT_TRUE(c.ok());
  auto r = enrolFrom(c);
  ASSERT_FALSE(r);
  // Waiting is reported as an error value even though the centre took the request; by then
  // pending.json is written, which is what LoadPending reads next.
  EXPECT_TRUE(r.error().is(errWaitingApproval()));
  auto st = LoadPending(data);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->key_ref, "cng:software");
  EXPECT_EQ(st->origin, c.origin);
  EXPECT_FALSE((store::Store{data}).Device());

  auto p = Poll(ctx, log, data, *st);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(errWaitingApproval()));

  boost::json::object rej;
  rej["device_id"] = st->device_id;
  rej["reason"] = "who is this";
  rej["retry_after"] = 120;
  ASSERT_FALSE(c.ctl("reject", rej).is_null()) << c.lastError;
  p = Poll(ctx, log, data, *st);
  ASSERT_FALSE(p);
  auto re = asRejected(p.error());
  ASSERT_TRUE(re) << p.error().text();
  EXPECT_EQ(re->State, "rejected");
  EXPECT_EQ(re->Wait(), 120s);
  EXPECT_EQ(p.error().text(), "enrolment rejected: who is this");
  // A rejection leaves the file in place because an administrator may still change the decision,
  // as the approval below does.
  EXPECT_TRUE(fs::exists(data + "/pending.json"));

  boost::json::object id;
  id["device_id"] = st->device_id;
  ASSERT_FALSE(c.ctl("approve", id).is_null()) << c.lastError;
  p = Poll(ctx, log, data, *st);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->DeviceID, st->device_id);
  EXPECT_FALSE(fs::exists(data + "/pending.json"));
  EXPECT_EQ((store::Store{data}).Device()->device_id, st->device_id);

  ASSERT_FALSE(c.ctl("block", id).is_null()) << c.lastError;
  // The file is gone by now, yet the poll still works, because Poll goes by the state passed in.
  p = Poll(ctx, log, data, *st);
  ASSERT_FALSE(p);
  re = asRejected(p.error());
  ASSERT_TRUE(re);
  EXPECT_EQ(re->State, "blocked");

  ASSERT_FALSE(c.ctl("forget", id).is_null()) << c.lastError;
  p = Poll(ctx, log, data, *st);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(errRecordGone()));

  boost::json::object f;
  f["path_prefix"] = "/v1/agent/enroll/status";
  f["status"] = 500;
  f["body"] = "\n  broken \n";
  ASSERT_FALSE(c.ctl("fail", f).is_null()) << c.lastError;
  p = Poll(ctx, log, data, *st);
  ASSERT_FALSE(p);
  // The blanks and line breaks around the body are trimmed so that the error stays on one line.
  EXPECT_EQ(p.error().text(), "enrol status: HTTP 500 broken");
  // An error page is cut as the centre's error texts are.
  f["body"] = std::string(520, 'b') + std::string(100'000, 'z');
  ASSERT_FALSE(c.ctl("fail", f).is_null()) << c.lastError;
  p = Poll(ctx, log, data, *st);
  ASSERT_FALSE(p);
  // Of 520 b's and 100,000 z's only the first 512 characters remain, followed by an ellipsis, so
  // the last eight b's are dropped too.
  EXPECT_EQ(p.error().text(), "enrol status: HTTP 500 " + std::string(512, 'b') + "\u2026");
}

TEST_F(CentreTest, EnrolmentLink) {
  testutil::testCentre c;
  ASSERT_TRUE(c.ok());
  auto link = c.ctl("enroll_link");
  ASSERT_TRUE(link.is_string()) << c.lastError;
  auto p = Parse(std::string(link.as_string()));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Origin, c.origin);
  // A link already carries the code and the pin, so this route needs no bootstrap document and
  // goes from Parse straight to Start.
  auto ch = Start(ctx, *p);
  ASSERT_TRUE(ch) << ch.error().text();
  auto r = Confirm(ctx, log, data, *p, *ch, "1.2.3", facts());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ProfileID, c.profileID);
}

TEST_F(CentreTest, TokenAdmissionAndForeignProfile) {
  testutil::testCentre c({"--admission", "token", "--token", "T1"});
  ASSERT_TRUE(c.ok());
  auto b = FetchBootstrap(ctx, c.origin, c.fingerprint);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->admission, "token");
  auto refused = enrolFrom(c, "wrong");
  EXPECT_FALSE(refused);
  boost::json::object f;
  f["device_profile_foreign_key"] = true;
  ASSERT_FALSE(c.ctl("set_fault", f).is_null()) << c.lastError;
  // The right token passes admission, so the failure comes from the profile, which was signed with
  // a key the device does not accept.
  auto forged = enrolFrom(c, "T1");
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().text().find("KYV-E-PROFILE-SIG-INVALID"), std::string::npos) << forged.error().text();
  EXPECT_FALSE((store::Store{data}).Device());
  // Trust must not be written before the profile verifies, or a later run would build on a key
  // that was never accepted.
  EXPECT_FALSE(fs::exists(data + "/profiles/" + c.profileID + ".trust"));
}

TEST(BuildCore, MemberOrderAndOptionalMembers) {
  Payload p;
  p.Code = "code";
  Challenge ch;
  ch.challenge = "ch";
  DeviceFacts f;
  // Empty device strings stay in the core, while kind and hardware_id are left out when unset. The
  // 500 below the second does not reach client_time, and the single key byte 1 becomes "AQ==".
  std::string core = buildCore(p, ch, "file", false, "\x01", "9", f, base::fromUnix(1700000000, 500));
  EXPECT_EQ(core, R"({"app":{"build":"0","version":"9"},"attestation":{"type":"none"},"challenge":"ch",)"
                  R"("client_time":"2023-11-14T22:13:20Z","device":{"hostname":"","manufacturer":"","model":"",)"
                  R"("os_name":"","os_version":"","tpm_present":false},"enroll_code":"code","hw_key":false,)"
                  R"("key_type":"file","platform":"windows","pubkey":"AQ==","schema":1})");
  f.Kind = "server";
  f.HardwareID = {{"b", "2"}, {"a", "1"}};
  core = buildCore(p, ch, "tpm", true, "\x01", "9", f, base::fromUnix(1700000000));
  EXPECT_NE(core.find(R"("hardware_id":{"a":"1","b":"2"},"hw_key":true,"key_type":"tpm","kind":"server")"),
            std::string::npos)
      << core;
  auto canon = c05::Decode(core);
  ASSERT_TRUE(canon);
  // Decoding and encoding again must give the same bytes, since the signature covers them exactly.
  EXPECT_EQ(*c05::Canonical(*canon), core);
}

}  // namespace
}  // namespace halvarine::enroll
