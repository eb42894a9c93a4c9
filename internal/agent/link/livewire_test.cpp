/*
 * Runs a real Agent on a temporary data directory and checks how its keys, engine, secret store
 * and outbox are joined. The fixture points the platform root into that directory and captures the
 * log, which lets a test read the order of loading from line positions. Files a test wants loaded
 * must be written before make(), because building the agent already reads them. Deliveries are
 * sealed to the agent's own public key and passed straight to the message handlers, so no channel
 * is needed.
 */
#include "internal/agent/link/livewire.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/core/status.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/sealtest.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A device key that signs by naming what it signed, so a test reads the signing input back.
class namingKey : public devkey::Key {
 public:
  bool HW() const override { return false; }
  const std::string& SPKI() const override { return spkiDER; }
  base::Result<std::string> SignES256(std::string_view message) override {
    // Counted so that a test can tell a binding signed once from one signed again.
    ++calls;
    return "signed:" + std::string(message);
  }
  std::string Type() const override { return "file"; }
  std::string spkiDER = "spki";
  int calls = 0;
};

class LiveWireTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"livewire"};
  void SetUp() override {
    dir = tmp_.path();
    fs::create_directories(dir / "platform");
    platform::setPlatformRoot((dir / "platform").string());
    cap = std::make_shared<base::captureSink>();
    log.addSink(cap);
  }
  void TearDown() override {
    // The agent goes first, while the platform root still points into the temporary directory; the
    // root is a process-wide setting and is put back for the next test.
    a.reset();
    platform::setPlatformRoot("");
  }
  void write(const std::string& name, std::string_view data) { std::ofstream(dir / name, std::ios::binary) << data; }
  void make() {
    auto made = New(log, dir.string(), "2.3.4");
    ASSERT_TRUE(made) << made.error().text();
    a = std::move(*made);
  }
  // Sets the device record only, without a key: enough for deliveries, which are checked against
  // the device id, but not for a signed binding.
  void enrol(const std::string& deviceId) {
    auto& ls = a->link;
    base::mutexLock g(ls.devMu);
    ls.device = store::Device{};
    ls.device->device_id = deviceId;
  }
  // Gives the index of the first captured line holding the text. A miss marks the test failed and
  // returns the line count, so the caller's comparisons still run on a valid number.
  size_t lineOf(std::string_view needle) {
    auto all = cap->lines();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].find(needle) != std::string::npos) return i;
    ADD_FAILURE() << "no line with " << needle;
    return all.size();
  }
  fs::path dir;
  base::logger log;
  std::shared_ptr<base::captureSink> cap;
  std::unique_ptr<Agent> a;
};

TEST_F(LiveWireTest, KeysLoadInOrderIntoTheAgentsOneEngine) {
  // Version 4 with a key of 32 bytes, so the number can be followed through the engine, the status
  // and the hello below.
  write("reuse.key", R"({"version":4,"key":")" + base::base64Std(std::string(32, 'k')) + R"("})");
  // An array is not what the store accepts, and the complaint it logs marks the store's place in
  // the loading order.
  write("secrets.json", "[]");
  make();
  // Envelope key, then the secret store, then the stored reuse key.
  size_t env = lineOf("envelope key created"), sec = lineOf("SECRETS_FILE_INVALID"), reuse = lineOf("REUSE_KEY_LOADED");
  EXPECT_LT(env, sec);
  EXPECT_LT(sec, reuse);
  auto& ch = a->chan;
  ASSERT_TRUE(ch.env && ch.secrets);
  EXPECT_TRUE(ch.env->envKey().has_value());
  // The file holds the bare 32 key bytes, with no encoding or wrapper around them.
  EXPECT_EQ(fs::file_size(dir / "envelope.key"), 32u);

  // The agent's engine is the one the envelope state builds, and each replacement is seen there.
  auto engine = a->msk.load();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine, ch.env->engine());
  EXPECT_EQ(engine->ReuseKeyVersion(), 4);
  // Installing a catalog, even a null one, builds a new engine. The agent must see the replacement
  // at once, and the reuse key of version 4 must carry over into it.
  ch.env->installCatalog(nullptr);
  EXPECT_NE(a->msk.load(), engine);
  EXPECT_EQ(a->msk.load(), ch.env->engine());
  EXPECT_EQ(a->msk.load()->ReuseKeyVersion(), 4);
  EXPECT_EQ(statusOf(*a).reuse_key_version, 4);
  EXPECT_EQ(hello(*a).ReuseKeyVersion, 4);
}

TEST_F(LiveWireTest, BindingMadeOnceTheIdentityIsOpen) {
  make();
  auto& ch = a->chan;
  EXPECT_EQ(ch.env->binding(), "");  // no device key before the enrolled start-up
  // With the envelope key present but no device key this call changes nothing, and the binding
  // stays empty.
  makeBinding(*a);
  EXPECT_EQ(ch.env->binding(), "");
  auto key = std::make_shared<namingKey>();
  {
    auto& ls = a->link;
    base::mutexLock g(ls.devMu);
    ls.key = key;
    ls.device = store::Device{};
    ls.device->device_id = "dev-42";
  }
  makeBinding(*a);
  // The earlier call had no key to sign with, so exactly one signature is expected here.
  EXPECT_EQ(key->calls, 1);
  auto b = bj::parse(ch.env->binding()).as_object();
  auto core = b.at("core").as_object();
  EXPECT_EQ(core.at("device_id").as_string(), "dev-42");
  EXPECT_EQ(core.at("envelope_pub").as_string(), base::base64Std(ch.env->envKey()->pub));
  // The signature comes back as base64 of what namingKey returned, which is the signing input
  // itself behind "signed:".
  auto sig = base::decodeBase64Std(std::string(b.at("signature").as_string()));
  ASSERT_TRUE(sig);
  // The zero byte is added as a character because a string built from a literal would end at it.
  // It separates the label from what follows in the signing input.
  EXPECT_TRUE(sig->starts_with(std::string("signed:kyvorb.reuse-binding.v1") + '\0')) << *sig;
  EXPECT_EQ(hello(*a).EnvelopeBinding, ch.env->binding());

  // An enrolled start whose identity does not open ends with its error, before any binding.
  a.reset();
  // The attempt reports success but stores no device record, so Run gets past enrolment and fails
  // on opening the identity.
  Agent::Options o;
  o.enrolAttempt = [](Agent&, const base::context&) { return base::ok(); };
  auto made = New(log, dir.string(), "2.3.4", std::move(o));
  ASSERT_TRUE(made) << made.error().text();
  a = std::move(*made);
  auto st = a->Run(base::context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("device record")) << st.error().text();
  EXPECT_EQ(a->chan.env->binding(), "");
}

TEST_F(LiveWireTest, DeliveriesReachTheEngineTheStoreAndTheOutbox) {
  make();
  enrol("dev-7");
  auto& ch = a->chan;
  std::string pub = ch.env->envKey()->pub;

  // The seal names the device and the version. Both must agree with the enrolled id and the
  // version in the message, here dev-7 and 2, for the envelope to open.
  onReuseKeyMessage(
      *a, testutil::sealedMessage(testutil::localSeal(pub, kLabelReuse, reuseAD("dev-7", 2), std::string(32, 'r')), 2));
  EXPECT_EQ(a->msk.load()->ReuseKeyVersion(), 2);
  // Sealed for another device: refused, the key in use stays.
  onReuseKeyMessage(
      *a, testutil::sealedMessage(testutil::localSeal(pub, kLabelReuse, reuseAD("dev-8", 3), std::string(32, 's')), 3));
  EXPECT_EQ(a->msk.load()->ReuseKeyVersion(), 2);
  EXPECT_EQ(cap->grep("envelope does not open (other device, version or tampered)").size(), 1u);

  struct testCase {
    std::string name, sealedFor, result, reason;
  };
  // The second envelope is sealed for dev-8 while the agent is dev-7, so it must be refused, yet
  // still be answered with an acknowledgement that gives the reason.
  std::vector<testCase> cases = {
      {"db/redis-6379", "dev-7", "stored", ""},
      {"db/mysql-3306", "dev-8", "rejected", "envelope_invalid"},
  };
  for (auto& c : cases) {
    bj::object m;
    m["t"] = "secret";
    m["name"] = c.name;
    m["version"] = 5;
    m["envelope"] = bj::parse(testutil::localSeal(pub, kLabelSecret, secretAD(c.sealedFor, c.name, 5),
                                                  R"({"user":"mon","password":"pw-1"})"));
    onSecretMessage(*a, m);
    // The handler queues its answer before it returns, so no waiting is needed. Taking it out also
    // leaves the outbox empty for the next case.
    auto ack = ch.outbox.tryPop();
    ASSERT_TRUE(ack) << c.name;
    EXPECT_EQ(ack->T, "secret_ack");
    auto body = bj::parse(ack->Body).as_object();
    EXPECT_EQ(body.at("name").as_string(), c.name);
    EXPECT_EQ(body.at("result").as_string(), c.result);
    // A stored secret carries no reason member, which is compared here as the empty text.
    EXPECT_EQ(body.contains("reason") ? std::string(body.at("reason").as_string()) : "", c.reason);
  }
  auto st = statusOf(*a);
  // Only the accepted secret shows, in the status and in the hello alike; the refused one leaves
  // no trace in either.
  EXPECT_EQ(st.monitoring_accounts, std::vector<std::string>{"db/redis-6379 (version 5)"});
  EXPECT_EQ(st.reuse_key_version, 2);
  EXPECT_EQ(hello(*a).Secrets, (std::map<std::string, int64_t>{{"db/redis-6379", 5}}));
}

}  // namespace
}  // namespace halvarine::agent
