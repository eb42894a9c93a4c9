/*
 * Exercises the envelope functions and envelopeState against real files in a temporary directory.
 * Plain tests cover opening, additional data and the binding; the fixture tests then drive key
 * files, deliveries and engine updates, mostly checking the captured log lines along with the
 * resulting state. Several states built over one directory stand for restarts, so the order of
 * steps within such a test matters: later states see the files that earlier ones left.
 */
#include "internal/agent/link/envelope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/link/sealtest.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testutil::centreSeal;
using testutil::localSeal;
using testutil::sealedMessage;

using halvarine::testutil::readFile;
using halvarine::testutil::writeFile;

// The message version 1 is a filler, because envelopeOf reads only the envelope member. EXPECT is
// used since gtest's ASSERT macros cannot return from a function that yields a value.
reuseEnvelope envFrom(const std::string& json) {
  auto m = sealedMessage(json, 1);
  auto e = envelopeOf(m);
  EXPECT_TRUE(e && *e);
  return **e;
}

// Each state() call builds a new object over the same directory and logger, so a second call acts
// as a restarted agent with empty memory and the files kept.
class EnvelopeDir : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"envtest"};
  void SetUp() override {
    dir_ = tmp_.str();
    cap_ = std::make_shared<base::captureSink>();
    log_.addSink(cap_);
  }
  std::unique_ptr<envelopeState> state(std::optional<std::string> dev = "dev-1") {
    // The device id is captured by value, so the callback stays valid after state() has returned;
    // nullopt plays the part of an agent before enrolment.
    return std::make_unique<envelopeState>(log_, dir_, [dev] { return dev; });
  }
  std::string dir_;
  base::logger log_;
  std::shared_ptr<base::captureSink> cap_;
};

TEST(OpenEnvelope, AgainstTheCentresSealing) {
  auto key = newEnvelopeKey();
  ASSERT_TRUE(key);
  auto other = newEnvelopeKey();
  ASSERT_TRUE(other);
  std::string plain(32, 'k');
  std::string ad = reuseAD("dev-1", 7);
  auto good = envFrom(centreSeal(key->pub, kLabelReuse, ad, plain));
  auto opened = openEnvelope(good, kLabelReuse, ad, *key);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, plain);

  // Changes a copy of the good envelope, so each case has one deviation and the others stay
  // intact.
  auto with = [&](auto change) {
    reuseEnvelope e = good;
    change(e);
    return e;
  };
  std::string tampered = *base::decodeBase64Std(good.ct);
  // Flipping one bit of the first ciphertext byte keeps the length and the base64 valid, so only
  // the tag check can notice it.
  tampered[0] ^= 1;
  const std::string doesNotOpen = "envelope does not open (other device, version or tampered)";
  // The first rows fail on format or size and have messages of their own; the later ones reach
  // decryption and share one message. In the label row the additional data is unchanged, so the
  // different derived key alone makes it fail. The three bytes of the last row are fewer than the
  // 16 of a tag.
  struct {
    const char* name;
    reuseEnvelope env;
    std::string label, ad;
    const envelopeKey* key;
    std::string want;
  } cases[] = {
      {"format 2", with([](auto& e) { e.v = 2; }), std::string(kLabelReuse), ad, &*key, "envelope version 2 unknown"},
      {"epk not base64", with([](auto& e) { e.epk = "@@@"; }), std::string(kLabelReuse), ad, &*key, "epk not base64"},
      {"epk short", with([](auto& e) { e.epk = base::base64Std(std::string(31, 'a')); }), std::string(kLabelReuse), ad,
       &*key, "epk is not an X25519 key"},
      {"nonce 16 bytes", with([](auto& e) { e.nonce = base::base64Std(std::string(16, 'n')); }),
       std::string(kLabelReuse), ad, &*key, "nonce must be 12 base64 bytes"},
      {"nonce not base64", with([](auto& e) { e.nonce = "!"; }), std::string(kLabelReuse), ad, &*key,
       "nonce must be 12 base64 bytes"},
      {"ct not base64", with([](auto& e) { e.ct = "x"; }), std::string(kLabelReuse), ad, &*key, "ct not base64"},
      {"low-order epk", with([](auto& e) { e.epk = base::base64Std(std::string(32, '\0')); }), std::string(kLabelReuse),
       ad, &*key, "epk is a low-order point"},
      {"other device", good, std::string(kLabelReuse), reuseAD("dev-2", 7), &*key, doesNotOpen},
      {"other version", good, std::string(kLabelReuse), reuseAD("dev-1", 8), &*key, doesNotOpen},
      {"other label", good, std::string(kLabelSecret), ad, &*key, doesNotOpen},
      {"other key", good, std::string(kLabelReuse), ad, &*other, doesNotOpen},
      {"tampered", with([&](auto& e) { e.ct = base::base64Std(tampered); }), std::string(kLabelReuse), ad, &*key,
       doesNotOpen},
      {"ct shorter than a tag", with([](auto& e) { e.ct = base::base64Std("abc"); }), std::string(kLabelReuse), ad,
       &*key, doesNotOpen},
  };
  for (const auto& c : cases) {
    auto r = openEnvelope(c.env, c.label, c.ad, *c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

// The top byte 01 of the five-byte version is dropped. The lengths are given because the strings
// contain zero bytes: 1 + 1 + 4 = 6 for the first, and 1 + 1 + 10 + 1 + 4 = 17 with the
// ten-character name.
TEST(AdditionalData, LowThirtyTwoBitsBigEndian) {
  EXPECT_EQ(reuseAD("d", 0x0102030405LL), std::string("d\0\x02\x03\x04\x05", 6));
  EXPECT_EQ(secretAD("d", "db/redis-1", 1), std::string("d\0db/redis-1\0\0\0\0\x01", 17));
}

// The quote in the device id shows that both texts escape it. The document keeps the order v,
// device_id, envelope_pub, while the signed input has the members sorted, with v last.
TEST(EnvelopeBinding, SignsTheCanonicalCoreAndEmbedsItAsSent) {
  std::string pub(32, '\x01');
  std::string signedInput;
  auto b = envelopeBinding("dev-\"1", pub, [&](std::string_view in) -> base::Result<std::string> {
    signedInput = std::string(in);
    return std::string("SIG");
  });
  ASSERT_TRUE(b);
  std::string pubB64 = base::base64Std(pub);
  EXPECT_EQ(*b, "{\"core\":{\"v\":1,\"device_id\":\"dev-\\\"1\",\"envelope_pub\":\"" + pubB64 +
                    "\"},\"signature\":\"U0lH\"}");
  // The length 24 is the 23 characters of the tag and the zero byte after it; without it the
  // string would end at that zero.
  EXPECT_EQ(signedInput, std::string("kyvorb.reuse-binding.v1\0", 24) +
                             "{\"device_id\":\"dev-\\\"1\",\"envelope_pub\":\"" + pubB64 + "\",\"v\":1}");
  auto failed = envelopeBinding(
      "d", pub, [](std::string_view) -> base::Result<std::string> { return base::fail("device key: gone"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "device key: gone");
}

TEST_F(EnvelopeDir, EnvelopeKeyFile) {
  // Made when missing, then loaded as it is.
  auto a = state();
  a->loadEnvelopeKey();
  ASSERT_TRUE(a->envKey());
  EXPECT_EQ(cap_->grep("envelope key created").size(), 1u);
  std::string stored = readFile(dir_ + "/envelope.key");
  // The file is the bare private key, with no encoding or header around it.
  EXPECT_EQ(stored, a->envKey()->priv);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/envelope.key").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  cap_->clear();
  auto b = state();
  b->loadEnvelopeKey();
  ASSERT_TRUE(b->envKey());
  EXPECT_EQ(b->envKey()->pub, a->envKey()->pub);
  // Silence shows that the stored key was loaded: making one would have logged its creation, and
  // the equal public halves confirm it.
  EXPECT_TRUE(cap_->lines().empty());

  // 31 bytes: replaced by a new key.
  writeFile(dir_ + "/envelope.key", std::string(31, 'x'));
  auto c = state();
  c->loadEnvelopeKey();
  ASSERT_TRUE(c->envKey());
  EXPECT_EQ(cap_->grep("envelope key unreadable; making a new one").size(), 1u);
  EXPECT_EQ(cap_->grep("envelope key created").size(), 1u);
  EXPECT_EQ(readFile(dir_ + "/envelope.key"), c->envKey()->priv);

  // Unreadable (not a regular file): left alone, no key.
  fs::remove(dir_ + "/envelope.key");
  // A directory under that name gives an error other than not found, so loadEnvelopeKey must
  // neither make a key nor touch what is there.
  fs::create_directory(dir_ + "/envelope.key");
  cap_->clear();
  auto d = state();
  d->loadEnvelopeKey();
  EXPECT_FALSE(d->envKey());
  EXPECT_EQ(cap_->grep("envelope key unreadable; no reuse key can be delivered").size(), 1u);
  EXPECT_TRUE(fs::is_directory(dir_ + "/envelope.key"));
}

TEST_F(EnvelopeDir, NewKeyThatCannotBeWrittenIsNotUsed) {
  // Occupies the temporary name the atomic write needs, so the write fails while envelope.key
  // itself is simply missing.
  fs::create_directory(dir_ + "/envelope.key.tmp");
  auto a = state();
  a->loadEnvelopeKey();
  EXPECT_FALSE(a->envKey());
  EXPECT_EQ(cap_->grep("envelope key not persisted; no reuse key can be delivered").size(), 1u);
}

TEST_F(EnvelopeDir, BindingNeedsKeyAndEnrolment) {
  auto sign = [](std::string_view) -> base::Result<std::string> { return std::string("s"); };
  // This state has a key but no device id, so the missing enrolment alone keeps the binding empty.
  // It also leaves envelope.key behind, which the next state loads.
  auto none = state(std::nullopt);
  none->loadEnvelopeKey();
  none->makeBinding(sign);
  EXPECT_TRUE(none->binding().empty());
  auto a = state();
  a->loadEnvelopeKey();
  a->makeBinding([](std::string_view) -> base::Result<std::string> { return base::fail("no key"); });
  EXPECT_TRUE(a->binding().empty());
  // Exactly one line: the failed signing is logged, while the call before enrolment said nothing.
  EXPECT_EQ(cap_->grep("envelope binding not signed; no reuse key can be delivered").size(), 1u);
  // The same state signs again after a failure, so a failed attempt is not final.
  a->makeBinding(sign);
  EXPECT_NE(a->binding().find(base::base64Std(a->envKey()->pub)), std::string::npos);
}

TEST_F(EnvelopeDir, StoredReuseKey) {
  auto a = state();
  // A missing reuse.key is no fault: nothing is logged and the version reads 0.
  a->loadReuseKey();
  EXPECT_TRUE(cap_->lines().empty());
  EXPECT_EQ(a->reuseKeyVersion(), 0);

  std::string key32 = base::base64Std(std::string(32, 'r'));
  // Version 0 comes with a good key and the 16-byte key with a good version, so each half of the
  // shared range check is met alone.
  struct {
    std::string doc, reason;
  } bad[] = {
      {"{\"version\":0,\"key\":\"" + key32 + "\"}", "needs version >= 1 and a 32-byte key"},
      {"{\"version\":1,\"key\":\"" + base::base64Std(std::string(16, 'r')) + "\"}",
       "needs version >= 1 and a 32-byte key"},
      {"{\"version\":1,\"key\":\"not base64!\"}", "key is not standard base64"},
  };
  for (const auto& c : bad) {
    cap_->clear();
    writeFile(dir_ + "/reuse.key", c.doc);
    auto s = state();
    s->loadReuseKey();
    auto lines = cap_->grep("REUSE_KEY_INVALID");
    ASSERT_EQ(lines.size(), 1u) << c.doc;
    EXPECT_NE(lines[0].find("source=file"), std::string::npos);
    // The reason contains spaces, so it is compared in the form logfmtValue gives it in the log
    // line.
    EXPECT_NE(lines[0].find(base::logfmtValue(c.reason)), std::string::npos) << lines[0];
    EXPECT_EQ(s->reuseKeyVersion(), 0);
  }
  // Valid JSON but not an object, so it fails in decoding, before version or key are looked at.
  writeFile(dir_ + "/reuse.key", "[1]");
  cap_->clear();
  state()->loadReuseKey();
  EXPECT_EQ(cap_->grep("REUSE_KEY_INVALID").size(), 1u);

  writeFile(dir_ + "/reuse.key", "{\"version\":4,\"key\":\"" + key32 + "\"}");
  cap_->clear();
  auto good = state();
  good->loadReuseKey();
  EXPECT_EQ(good->reuseKeyVersion(), 4);
  EXPECT_EQ(cap_->grep("REUSE_KEY_LOADED").size(), 1u);
  EXPECT_NE(cap_->grep("REUSE_KEY_LOADED")[0].find("version=4 source=file"), std::string::npos);
}

// One accepted delivery sets version 3, and the refused ones after it must leave that version in
// use. They share one state, so a case that wrongly loaded a key would show in the version check.
TEST_F(EnvelopeDir, ReuseKeyDeliveries) {
  auto a = state();
  a->loadEnvelopeKey();
  ASSERT_TRUE(a->envKey());
  const auto& pub = a->envKey()->pub;
  std::string key(32, 'K');

  auto good = sealedMessage(centreSeal(pub, kLabelReuse, reuseAD("dev-1", 3), key), 3);
  a->onReuseKey(good);
  EXPECT_EQ(a->reuseKeyVersion(), 3);
  auto loaded = cap_->grep("REUSE_KEY_LOADED");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0].find("version=3 source=envelope"), std::string::npos);
  auto stored = base::json::parse(readFile(dir_ + "/reuse.key"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("version").as_int64(), 3);
  EXPECT_EQ(stored->at("key").as_string(), base::base64Std(key));

  bj::object noEnvelope;
  noEnvelope.emplace("version", 5);
  // Sealed correctly for version 0, so the refusal can come only from the version rule.
  bj::object versionZero = sealedMessage(localSeal(pub, kLabelReuse, reuseAD("dev-1", 0), key), 0);
  // Each row seals with the state's real public key and varies one thing. For instance, an
  // envelope sealed for version 4 travels in a message saying 5, and the additional data built
  // from 5 does not match.
  struct {
    const char* name;
    bj::object msg;
    std::string want;
  } cases[] = {
      {"no envelope", noEnvelope, "no envelope"},
      {"version 0", versionZero, "version must be >= 1"},
      {"other device", sealedMessage(localSeal(pub, kLabelReuse, reuseAD("dev-2", 5), key), 5),
       "envelope does not open (other device, version or tampered)"},
      {"sealed for another version", sealedMessage(localSeal(pub, kLabelReuse, reuseAD("dev-1", 4), key), 5),
       "envelope does not open (other device, version or tampered)"},
      {"16-byte key", sealedMessage(localSeal(pub, kLabelReuse, reuseAD("dev-1", 5), std::string(16, 'k')), 5),
       "key is 16 bytes, want 32"},
      {"format 2", sealedMessage(localSeal(pub, kLabelReuse, reuseAD("dev-1", 5), key, 2), 5),
       "envelope version 2 unknown"},
  };
  for (const auto& c : cases) {
    cap_->clear();
    a->onReuseKey(c.msg);
    auto lines = cap_->grep("REUSE_KEY_INVALID");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("reason=" + base::logfmtValue(c.want)), std::string::npos) << lines[0];
    EXPECT_EQ(a->reuseKeyVersion(), 3) << c.name;  // the previous key stays
  }

  // Without enrolment there is no key to open with.
  auto unenrolled = std::make_unique<envelopeState>(log_, dir_, [] { return std::optional<std::string>(); });
  unenrolled->loadEnvelopeKey();
  auto r = unenrolled->openReuseKey(good);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no envelope key");

  // An older version replaces the key in use too.
  a->onReuseKey(sealedMessage(localSeal(pub, kLabelReuse, reuseAD("dev-1", 1), key), 1));
  EXPECT_EQ(a->reuseKeyVersion(), 1);
}

TEST_F(EnvelopeDir, DeliveryUsedAtOnceWhenItCannotBePersisted) {
  auto a = state();
  a->loadEnvelopeKey();
  // Blocks the temporary file of the atomic write, so persisting fails while opening the envelope
  // still works.
  fs::create_directory(dir_ + "/reuse.key.tmp");
  a->onReuseKey(sealedMessage(localSeal(a->envKey()->pub, kLabelReuse, reuseAD("dev-1", 2), std::string(32, 'z')), 2));
  EXPECT_EQ(cap_->grep("reuse key not persisted; it is asked again after a restart").size(), 1u);
  EXPECT_EQ(a->reuseKeyVersion(), 2);
  EXPECT_FALSE(fs::exists(dir_ + "/reuse.key"));
  auto restarted = state();
  restarted->loadReuseKey();
  // The key lived only in memory, so the new state starts without one.
  EXPECT_EQ(restarted->reuseKeyVersion(), 0);
}

// Whichever thread takes catMu second must build on what the first one left, so both changes
// survive in either order. The rounds repeat the race to give both orders a chance.
TEST_F(EnvelopeDir, CatalogAndReuseKeyTogetherBothLand) {
  for (int round = 0; round < 20; ++round) {
    auto a = state();
    auto cat = std::make_shared<mask::Catalog>();
    cat->version = round + 1;
    std::jthread t1([&] { a->installCatalog(cat); });
    std::jthread t2([&] { a->setReuseKey(std::make_shared<const mask::ReuseKey>(std::string(32, 'q'), 9)); });
    // Both threads must be finished before the engine is read, or it could still hold only one of
    // the two changes.
    t1.join();
    t2.join();
    auto e = a->engine();
    ASSERT_TRUE(e->cat);
    EXPECT_EQ(e->cat->version, round + 1);
    EXPECT_EQ(e->ReuseKeyVersion(), 9);
  }
}

}  // namespace
}  // namespace halvarine::agent
