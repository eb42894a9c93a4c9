/*
 * Tests how the agent checks and applies collection profiles, chooses among the centre's
 * addresses, and enrols, registers and moves between them. The profile tests build JSON with real
 * Ed25519 keys and pass it to the verifying and applying calls, while the link tests run the agent
 * against a test centre, a proxy or a server that never finishes its handshake. Results are read
 * from return values, captured log lines, health output, files in the data directory and the
 * centre's own records. The platform root, device key name, proxy and event recorder are set for
 * the whole process, so the tests put back what they change.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/register.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/profilesig.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/c05/edkey_testutil.h"
#include "internal/devkey/devkey.h"
#include "internal/enroll/centre_testutil.h"
#include "internal/platform/paths.h"
#include "internal/platform/events.h"
#include "internal/platform/registry.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/testing/servers.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

// The node state as the agent holds it now.
nodeState stateOf(Agent& a) {
  // The copy is made while the lock is held, so a caller can read several fields of one consistent
  // state without keeping stateMu.
  base::mutexLock g(a.stateMu);
  return a.state;
}

namespace fs = std::filesystem;
namespace bj = boost::json;

// Adds the key id and the signature object to the shared test key. The id is computed from the raw
// key, so it cannot drift from the key. The alg argument changes only the label and the signature
// bytes stay good, which lets a case fail on the algorithm name alone.
struct edKey : halvarine::testutil::edKey {
  std::string id() const { return ed25519KeyID(raw()); }
  bj::object sigOf(const std::string& msg, const std::string& alg = "Ed25519") const {
    return {{"alg", alg}, {"key_id", id()}, {"value", sign(msg)}};
  }
};

// A rotation to `next` signed by `signer`.
bj::object rotation(const edKey& next, const edKey& signer) {
  // Only key_id and public_key go into the signed input, under the same tag as a whole profile. An
  // entry edited after this call therefore no longer matches its signature.
  std::vector<c05::memberEntry> m;
  m.push_back({"key_id", c05::jsonValue::string(next.id())});
  m.push_back({"public_key", c05::jsonValue::string(next.pub())});
  auto in = c05::SigningInput(c05::kTagPack, c05::jsonValue::object(std::move(m)));
  return {{"key_id", next.id()}, {"public_key", next.pub()}, {"signature", signer.sigOf(*in)}};
}

// The collection profile of the given members, signed by key (none: unsigned).
std::string collection(bj::object doc, const edKey* key, const std::string& alg = "Ed25519") {
  // emplace leaves an existing member alone, so a caller's own value would win over these
  // defaults. The version is 3 unless the caller gives one, and the test that alters a signed text
  // searches for exactly that.
  doc.emplace("schema", "kyv.collection-profile.v1");
  if (!doc.contains("version")) doc.emplace("version", 3);
  doc.emplace("osquery", bj::object{{"options", bj::object{}}});
  std::string body = bj::serialize(doc);
  if (!key) return body;
  // The signing input is taken from the document while it still has no signature member. The
  // signature is added afterwards and the whole is serialized again, so a verifier has to leave
  // that member out to arrive at the same input.
  auto in = c05::DocumentInput(c05::kTagPack, body);
  doc.emplace("signature", key->sigOf(*in, alg));
  return bj::serialize(doc);
}

// Gives each test a fresh agent over its own temporary directory, platform root and log capture.
// The root and key name are set before New, and the sink is added before it too, so lines logged
// while the agent is being made are captured as well.
class LinkTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the directory outlives the other members of the fixture.
  halvarine::testutil::tempDir tmp_{"link"};
  void SetUp() override {
    dir = tmp_.path();
    fs::create_directories(dir / "platform");
    platform::setPlatformRoot((dir / "platform").string());
    devkey::setKeyName("link-test");
    data = (dir / "data").string();
    fs::create_directories(data);
    log.addSink(cap);
    auto made = New(log, data, "1.0.0");
    ASSERT_TRUE(made) << made.error().text();
    a = std::move(*made);
    setConfig([](Config&) {});
  }
  void TearDown() override {
    // The agent goes first, while its device key and platform root still exist. Only then is the
    // key deleted, and the root is reset last because the deletion still runs under the test's
    // root.
    a.reset();
    devkey::DeleteCNG();
    platform::setPlatformRoot("");
  }
  // Each call starts from a default Config, so edits do not add up. Setting only Dev, for example,
  // also drops the ProfileKeys of an earlier call. The agent gets a new immutable object instead
  // of a change to the one in use.
  void setConfig(const std::function<void(Config&)>& edit) {
    Config c;
    edit(c);
    a->replaceCfg(std::make_shared<const Config>(c));
  }

  fs::path dir;
  std::string data;
  base::logger log;
  std::shared_ptr<base::captureSink> cap = std::make_shared<base::captureSink>();
  std::unique_ptr<Agent> a;
  base::context ctx = base::context::background();
};

// Runs one table through verifyProfile. Dev mode lets through an unsigned profile and one from an
// unknown key, both as skipped_dev. It does not excuse a malformed pack key, nor a text changed
// after a known key signed it.
TEST_F(LinkTest, CollectionProfileSignatures) {
  edKey trusted, b, c, stranger;
  struct testCase {
    std::string name;
    bool dev;
    std::string doc;
    std::string status;  // empty: refused
    std::string err;
  };
  bj::object badPack{{"pack_keys", bj::array{bj::object{{"key_id", "00"}, {"public_key", trusted.pub()}}}}};
  // The entry for c, signed by b, stands before the entry that makes b trusted. A single pass in
  // list order would reject c, so the verifier has to follow the signatures: trusted vouches for
  // b, then b for c, and both end up in Learn.
  bj::object chain{{"publish_key_rotation", bj::array{rotation(c, b), rotation(b, trusted)}}};
  bj::object unknownSigner{{"publish_key_rotation", bj::array{rotation(c, stranger)}}};
  bj::object mismatch{{"publish_key_rotation", bj::array{[&] {
                         auto r = rotation(c, trusted);
                         // The entry now carries b's id beside c's key. Its signature no longer
                         // fits either, yet the expected error names the id mismatch. Unlike an
                         // unknown signer, which is passed over, this refuses the whole profile
                         // although its own signature is good.
                         r["key_id"] = b.id();
                         return r;
                       }()}}};
  std::string changed = collection({}, &trusted);
  // The 11 characters replaced are the whole text "version":3, quotes included. The length stays
  // the same and the JSON stays valid, so only the signature can give the change away.
  changed.replace(changed.find("\"version\":3"), 11, "\"version\":4");
  for (const testCase& k : std::vector<testCase>{
           {"bad pack key even unsigned in dev", true, collection(badPack, nullptr), "",
            "signature_invalid: pack_keys[0]: key_id 00, the key's own id is " + trusted.id() +
                " (KYV-E-PROFILE-SIGNATURE)"},
           {"unsigned dev", true, collection({}, nullptr), "skipped_dev", ""},
           {"unsigned", false, collection({}, nullptr), "",
            "signature_invalid: unsigned profile (KYV-E-PROFILE-SIGNATURE)"},
           {"alg case", false, collection({}, &trusted, "ed25519"), "",
            "signature_invalid: signature alg \"ed25519\", Ed25519 required (KYV-E-PROFILE-SIGNATURE)"},
           {"unknown key dev", true, collection({}, &stranger), "skipped_dev", ""},
           {"unknown key", false, collection({}, &stranger), "",
            "signature_invalid: signed by key_id " + stranger.id() + ", not a publish key of this agent [" +
                trusted.id() + "] (KYV-E-PROFILE-SIGNATURE)"},
           {"changed after signing, dev", true, changed, "",
            "signature_invalid: signature by " + trusted.id() +
                " does not verify: the profile was changed after signing (KYV-E-PROFILE-SIGNATURE)"},
           {"trusted", false, collection({}, &trusted), "verified", ""},
           {"chain listed backwards", false, collection(chain, &c), "verified", ""},
           {"unknown signer ignored", false, collection(unknownSigner, &trusted), "verified", ""},
           {"mismatched rotation by a trusted signer", false, collection(mismatch, &trusted), "",
            "signature_invalid: publish_key_rotation " + b.id() +
                ": key id does not match the key (KYV-E-PROFILE-SIGNATURE)"},
       }) {
    setConfig([&](Config& cfg) {
      cfg.Dev = k.dev;
      // The second entry cannot be read as a key. It must be logged and skipped without taking the
      // good key beside it out of use, which the grep after the loop and the verified cases
      // confirm.
      cfg.ProfileKeys = {trusted.pub(), "not a key"};
    });
    auto r = verifyProfile(*a, k.doc);
    if (k.status.empty()) {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().text(), k.err) << k.name;
      EXPECT_TRUE(r.error().is(errSignatureInvalid())) << k.name;
    } else {
      ASSERT_TRUE(r) << k.name << ": " << r.error().text();
      EXPECT_EQ(r->Status, k.status) << k.name;
      if (k.name == "chain listed backwards") {
        EXPECT_EQ(r->Learn.size(), 2u);
        EXPECT_EQ(r->KeyID, c.id());
      }
      // The signer's id is reported even when dev mode skipped the check, while an unsigned
      // profile gives an empty id.
      if (k.name == "unknown key dev") {
        EXPECT_EQ(r->KeyID, stranger.id());
      }
      if (k.name == "unsigned dev") {
        EXPECT_EQ(r->KeyID, "");
      }
    }
  }
  EXPECT_FALSE(cap->grep("profile publish key ignored").empty());
  EXPECT_EQ(trusted.id().size(), 32u);
  EXPECT_EQ(trusted.id().find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Follows a rotated key over two profiles. The first carries the rotation from first to second and
// stores second in profile-keys.json; the next is signed by second alone and must be accepted from
// that file.
TEST_F(LinkTest, RotatedKeysAreKeptAndApplied) {
  edKey first, second;
  setConfig([&](Config& cfg) { cfg.ProfileKeys = {first.pub()}; });
  bj::object rot{{"publish_key_rotation", bj::array{rotation(second, first)}}};
  ASSERT_TRUE(applyProfile(*a, collection(rot, &second), true));
  EXPECT_EQ(cap->grep("PROFILE_KEY_ROTATED").size(), 1u);
  auto keys = bj::parse(testutil::readFile(fs::path(data) / "profile-keys.json"));
  EXPECT_EQ(keys.at("keys").at(second.id()).as_string(), second.pub());
  EXPECT_TRUE(fs::exists(fs::path(data) / "profile.json"));
  // Learned keys stay trusted, even filed under a wrong id, without the rotation.
  std::ofstream(fs::path(data) / "profile-keys.json") << R"({"keys":{"wrong":")" + second.pub() + R"("}})";
  // The default config has no ProfileKeys, so the rewritten key file is all that can vouch for
  // second. The version 4 profile carries no rotation either. Health must then show the id
  // computed from the key, not the name "wrong" it is filed under.
  setConfig([](Config&) {});
  bj::object v4{{"version", 4}};
  auto st = applyProfile(*a, collection(v4, &second), false);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(stateOf(*a).profileVersion, 4);
  auto h = bj::parse(healthBody(*a));
  EXPECT_EQ(h.at("profile_signature").as_string(), "verified");
  EXPECT_EQ(h.at("profile_key_id").as_string(), second.id());
  EXPECT_EQ(h.at("profile_version").as_int64(), 4);
}

TEST_F(LinkTest, RefusedCollectionProfiles) {
  edKey k;
  setConfig([&](Config& cfg) { cfg.ProfileKeys = {k.pub()}; });
  auto h0 = bj::parse(healthBody(*a)).as_object();
  EXPECT_EQ(h0.at("profile_version").as_int64(), 0);
  // Before a profile is applied the two signature members are absent rather than empty, and
  // version 0 stands for none. A document that itself claims version 0 is refused below.
  EXPECT_FALSE(h0.contains("profile_signature"));
  EXPECT_FALSE(h0.contains("profile_key_id"));
  struct testCase {
    std::string doc, err;
  };
  // The first three documents are unsigned as well, but the expected error is about the schema: a
  // wrong shape is reported ahead of a missing signature.
  for (const testCase& c :
       {testCase{R"({"schema":"kyv.collection-profile.v1","version":0,"osquery":{}})",
                 "not a kyv.collection-profile.v1 document"},
        testCase{R"({"schema":"kyv.collection-profile.v1","version":2})", "not a kyv.collection-profile.v1 document"},
        testCase{R"({"schema":"other","version":2,"osquery":{}})", "not a kyv.collection-profile.v1 document"},
        testCase{collection({}, nullptr), "signature_invalid: unsigned profile (KYV-E-PROFILE-SIGNATURE)"}}) {
    auto st = applyProfile(*a, c.doc, true);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_EQ(st.error().text(), c.err);
  }
  // Four documents were refused but just one such line is expected, so not every refusal writes
  // it.
  EXPECT_EQ(cap->grep("PROFILE_REJECTED").size(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(data) / "profile.json"));
  // This also drops the trusted key. The same unsigned document that was refused above is now
  // applied, with dev mode as the only reason.
  setConfig([&](Config& cfg) { cfg.Dev = true; });
  ASSERT_TRUE(applyProfile(*a, collection({}, nullptr), true));
  EXPECT_EQ(bj::parse(healthBody(*a)).at("profile_signature").as_string(), "skipped_dev");

  auto sig = explainProfileRefusal(7, base::Error("signature_invalid: x", errSignatureInvalid()));
  EXPECT_TRUE(
      sig.starts_with("the collection list KYV offers (version 7) is signed with a key this agent does not trust"));
  std::string head = "the collection list KYV offers (version 7) was refused: ";
  // The 300-character error must be cut: at least 190 of its characters stay, and no more than 204
  // may follow the head, whatever marks the cut included.
  auto plain = explainProfileRefusal(7, base::Error(std::string(300, 'e')));
  EXPECT_TRUE(plain.starts_with(head + std::string(190, 'e')));
  EXPECT_LE(plain.size(), head.size() + 204) << "the error text is bounded";
}

store::SignedProfile threeAddresses(const std::vector<std::string>& bases) {
  bj::array addrs;
  for (const auto& b : bases) addrs.push_back(bj::object{{"base_url", b}, {"label", "l-" + b}});
  bj::object doc{
      {"profile_id", "p"},
      {"signature", bj::object{{"value", "x"}}},
      {"posture_api",
       bj::object{{"base_url", "https://x"}, {"pins", bj::array{bj::object{{"spki", "AAAA"}}}}, {"addresses", addrs}}}};
  return *store::ParseProfile(bj::serialize(doc));
}

// Walks the address book by hand. nextAddress returns true while the round still has untried
// addresses, and false when it comes back to where the round began. With a1, a2 and a3 the calls
// give a2 (true), a3 (true), a1 (false).
TEST_F(LinkTest, AddressFallbackAndReload) {
  loadAddresses(*a, threeAddresses({"https://a1"}));
  EXPECT_FALSE(nextAddress(*a, "register"));
  loadAddresses(*a, threeAddresses({"https://a1", "https://a2", "https://a3"}));
  EXPECT_EQ(baseURL(*a), "https://a1");
  EXPECT_TRUE(nextAddress(*a, "register"));
  EXPECT_EQ(baseURL(*a), "https://a2");
  EXPECT_TRUE(onFallback(*a));
  EXPECT_TRUE(nextAddress(*a, "poll"));
  EXPECT_EQ(baseURL(*a), "https://a3");
  EXPECT_FALSE(nextAddress(*a, "websocket"));
  EXPECT_EQ(baseURL(*a), "https://a1");
  EXPECT_TRUE(nextAddress(*a, "register"));
  // Reaching an address restarts the count but keeps the place. From a2 the next two moves, to a3
  // and a1, are both true; without the restart the second would have ended the round with false.
  addressReached(*a);
  EXPECT_TRUE(nextAddress(*a, "register"));
  EXPECT_TRUE(nextAddress(*a, "register")) << "the count started again";
  EXPECT_EQ(baseURL(*a), "https://a1");
  // One line for each of the five moves that returned true. The single-address call and the wrap
  // back to a1 add none.
  EXPECT_EQ(cap->grep("KYV address unreachable; trying the next one").size(), 5u);

  // A reload keeps the address in use by its URL, not by its index: a2 moves from index 1 to index
  // 2 and stays current. When the new list lacks it, the first entry is taken, here c1. An index
  // out of range, such as 9, changes nothing.
  useAddress(*a, 1);
  loadAddresses(*a, threeAddresses({"https://b1", "https://b2", "https://a2"}));
  EXPECT_EQ(baseURL(*a), "https://a2");
  loadAddresses(*a, threeAddresses({"https://c1", "https://c2"}));
  EXPECT_EQ(baseURL(*a), "https://c1");
  useAddress(*a, 9);
  EXPECT_EQ(baseURL(*a), "https://c1");
  EXPECT_EQ(addressCount(*a), 2);
}

// The address a server change applied is first again after a restart or a profile refresh.
TEST_F(LinkTest, TheAppliedAddressStaysFirst) {
  // The applied value is the address, a bar, then an optional pin. A listed address needs no pin
  // of its own and is moved to the front with the others keeping their order. An unlisted one is
  // put in front only when it brings a pin.
  struct testCase {
    std::string name, applied;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing applied: the profile's order", "", {"https://a1", "https://a2", "https://a3"}},
      {"the applied address is listed second", "https://a2|", {"https://a2", "https://a1", "https://a3"}},
      {"the applied address is first already", "https://a1|", {"https://a1", "https://a2", "https://a3"}},
      {"an address outside the list with its pin",
       "https://b9|pin-sha256:AAAA",
       {"https://b9", "https://a1", "https://a2", "https://a3"}},
      {"an address outside the list without a pin cannot be dialled",
       "https://b9|",
       {"https://a1", "https://a2", "https://a3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reload keeps the current address if the new list has it, which would hide the order being
    // tested. Loading the unrelated z first, with nothing applied, makes the next load choose from
    // scratch.
    a->book.setApplied("");
    loadAddresses(*a, threeAddresses({"https://z"}));  // nothing of the last case in use
    a->book.setApplied(c.applied);
    loadAddresses(*a, threeAddresses({"https://a1", "https://a2", "https://a3"}));
    EXPECT_EQ(baseURL(*a), c.want[0]);
    EXPECT_FALSE(onFallback(*a));
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); i++) {
      got.push_back(baseURL(*a));
      (void)nextAddress(*a, "register");
    }
    // Reading the address before each move lists the whole order. The last move wraps round, which
    // is why its result is ignored, and addressReached then clears the count for the next case.
    EXPECT_EQ(got, c.want);
    addressReached(*a);
  }
}

// The machine's WinHTTP setting names the only proxy: the agent dials the centre through it.
TEST_F(LinkTest, SystemProxyIsUsedWhenNothingElseNamesOne) {
  halvarine::testutil::testCentre c({"--approval", "manual"});
  ASSERT_TRUE(c.ok());
  httpx::testing::connectProxy cp(httpx::testing::connectProxy::proxyMode::ok);
  // Writes a 32-bit number low byte first, so le(0x18) gives the bytes 18 00 00 00. In the value
  // below the proxy text comes right after its own length.
  auto le = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The two schemes name different proxies. The centre is dialled over https, so picking the http
  // entry would lead to other.lan and the test proxy would see nothing.
  std::string proxyList = "http=other.lan:1;https=" + cp.target();
  std::string value = le(0x18) + le(1) + le(3) + le(uint32_t(proxyList.size())) + proxyList + le(0);
  auto key = platform::registry::system().create(platform::rootHive::HKLM, kWinHTTPSettingsKey);
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_TRUE(key->setValue("WinHttpSettings", platform::regType::binary, value));
  // The environment can name a proxy too and would stand in the way of the WinHTTP setting, so it
  // is cleared before the agent is made again. The old agent is dropped first, so two never share
  // the data directory.
  for (const char* v : {"HTTPS_PROXY", "https_proxy"}) ::unsetenv(v);
  a.reset();
  auto made = New(log, data, "1.0.0");
  ASSERT_TRUE(made) << made.error().text();
  a = std::move(*made);
  auto inUse = httpx::CurrentProxy();
  ASSERT_TRUE(inUse);
  EXPECT_EQ(inUse->Source, "winhttp");
  std::string port = c.origin.substr(c.origin.rfind(':') + 1);
  // A name, not a loopback address: loopback targets never go through a proxy.
  setConfig([&](Config& cfg) { cfg.Server = "https://kyv.test:" + port; });
  auto r = ensureEnrolled(*a, ctx);
  ASSERT_FALSE(r);
  // Waiting for approval is an answer only the centre gives, so the request got through. The
  // proxy's first CONNECT line then shows which way it went.
  EXPECT_TRUE(r.error().is(enroll::errWaitingApproval())) << r.error().text();
  auto heads = cp.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_TRUE(heads[0].starts_with("CONNECT kyv.test:" + port + " ")) << heads[0];
  // The proxy is held by httpx and not by the agent, so TearDown would not remove it and later
  // tests would dial through a proxy that is gone.
  httpx::SetProxy(nullptr);
}

// One long run in which each stage builds on the last: first contact, approval, opening the
// identity, a failed trust record, refreshes, fallback and server changes. Stages cannot be
// reordered freely, since the address in use and the stored profile carry over.
TEST_F(LinkTest, EnrolAgainstTheCentreThenRefreshAndMove) {
  halvarine::testutil::testCentre c({"--approval", "manual", "--listeners", "3"});
  ASSERT_TRUE(c.ok());
  auto events = std::make_shared<platform::eventRecorder>();
  platform::installEventRecorder(events);
  setConfig([&](Config& cfg) { cfg.Server = c.origin; });
  auto first = ensureEnrolled(*a, ctx);
  // Removed before the first assertion, because a failing ASSERT returns at once and would leave
  // the recorder installed for other tests.
  platform::installEventRecorder(nullptr);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(enroll::errWaitingApproval())) << first.error().text();
  EXPECT_EQ(cap->grep("server identity trusted on first contact").size(), 1u);
  // The first-contact trust is a warning in the event log, the enrolment sent an information.
  std::vector<std::pair<uint32_t, platform::eventType>> seen;
  for (auto& e : events->events()) seen.emplace_back(e.id, e.type);
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, platform::eventType>>{{101, platform::eventType::warning},
                                                                         {100, platform::eventType::information}}));
  // The centre gives its fingerprint in standard base64 while conn.json holds the unpadded URL
  // form, so it is decoded and encoded again before the search.
  std::string learned = base::base64RawURL(*base::decodeBase64Std(c.fingerprint));
  EXPECT_NE(testutil::readFile(fs::path(data) / "conn.json").find(learned), std::string::npos);
  EXPECT_EQ(a->statusFields().phase, "pending");
  auto again = ensureEnrolled(*a, ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(enroll::errWaitingApproval()));
  EXPECT_EQ(cap->grep("server identity trusted on first contact").size(), 1u) << "no second first contact";
  ASSERT_FALSE(c.ctl("approve").is_null());
  auto done = ensureEnrolled(*a, ctx);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(a->statusFields().phase, "enrolled");
  EXPECT_FALSE(deviceIdOf(*a).empty());

  ASSERT_TRUE(openIdentity(*a, ctx));
  EXPECT_EQ(addressCount(*a), 3);
  EXPECT_EQ(baseURL(*a), c.addresses[0]);
  std::string device = deviceIdOf(*a);
  store::Store s{data};

  // A trust record the stored profile fails, and no trust record at all: the start goes on; only
  // the failed check is logged and reported.
  {
    auto trust = s.Trust(c.profileID);
    ASSERT_TRUE(trust);
    auto kept = *trust;
    edKey stranger;
    // The record now names a key that did not sign the stored profile. The original is kept aside
    // and saved again at the end of the block, so the refreshes that follow start from the right
    // one.
    trust->profile_pub = stranger.pub();
    trust->profile_key_id = stranger.id();
    ASSERT_TRUE(s.SaveTrust(*trust));
    auto events = std::make_shared<platform::eventRecorder>();
    platform::installEventRecorder(events);
    auto changed = openIdentity(*a, ctx);
    auto trustFile = fs::path(data) / "profiles" / (c.profileID + ".trust");
    ASSERT_TRUE(fs::remove(trustFile));
    auto absent = openIdentity(*a, ctx);
    platform::installEventRecorder(nullptr);
    EXPECT_TRUE(changed) << changed.error().text();
    EXPECT_TRUE(absent) << absent.error().text();
    auto lines = cap->grep("stored device profile failed signature verification");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("profile=" + c.profileID), std::string::npos) << lines[0];
    auto ev = events->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 102u);
    ASSERT_EQ(ev[0].strings.size(), 1u);
    EXPECT_TRUE(ev[0].strings[0].starts_with("Stored KYV profile " + c.profileID +
                                             " failed signature verification (changed outside the agent): "))
        << ev[0].strings[0];
    EXPECT_EQ(addressCount(*a), 3);
    ASSERT_TRUE(s.SaveTrust(kept));
  }
  int64_t v0 = s.SignedProfile(c.profileID)->profile_version;

  // Same version: nothing saved. Newer: installed. Older: ignored.
  ASSERT_TRUE(refreshProfile(*a, ctx));
  EXPECT_TRUE(cap->grep("device profile updated").empty());
  ASSERT_FALSE(c.ctl("bump_device_profile").is_null());
  ASSERT_TRUE(refreshProfile(*a, ctx));
  EXPECT_EQ(cap->grep("device profile updated").size(), 1u);
  int64_t v1 = s.SignedProfile(c.profileID)->profile_version;
  EXPECT_GT(v1, v0);
  // Makes the centre offer v0 while v1 is stored. The refresh still succeeds, but the stored
  // version must not go back.
  bj::object older{{"device_profile_version", v0}};
  ASSERT_FALSE(c.ctl("set_fault", older).is_null());
  ASSERT_TRUE(refreshProfile(*a, ctx));
  EXPECT_EQ(s.SignedProfile(c.profileID)->profile_version, v1);
  ASSERT_FALSE(c.ctl("clear_faults").is_null());

  // Fallback over three listeners with the first one down.
  bj::object i0{{"i", 0}};
  ASSERT_FALSE(c.ctl("stop_listener", i0).is_null());
  EXPECT_FALSE(refreshProfile(*a, ctx));
  // The failed refresh did not move by itself: a single nextAddress call lands on the second
  // address and not the third. primaryUp below asks about the first address while the agent stays
  // on the second.
  EXPECT_TRUE(nextAddress(*a, "register"));
  EXPECT_EQ(baseURL(*a), c.addresses[1]);
  ASSERT_TRUE(refreshProfile(*a, ctx));
  addressReached(*a);
  EXPECT_FALSE(primaryUp(*a, ctx));
  ASSERT_FALSE(c.ctl("start_listener", i0).is_null());
  EXPECT_TRUE(primaryUp(*a, ctx));

  // A move to another address of the same centre keeps the identity.
  bj::object only;
  only["addresses"] = bj::array{bj::value(c.addresses[0])};
  ASSERT_FALSE(c.ctl("set_profile_addresses", only).is_null());
  ASSERT_TRUE(refreshProfile(*a, ctx));
  EXPECT_EQ(addressCount(*a), 1);
  // The profile lists only the first address now, so the third is an outside one and the count
  // goes from 1 to 2. The empty fingerprint is enough here because the same centre answers there.
  auto moved = applyServerChange(*a, ctx, c.addresses[2], "");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(baseURL(*a), c.addresses[2]);
  EXPECT_EQ(addressCount(*a), 2);
  EXPECT_EQ(cap->grep("set-server: address changed; identity kept").size(), 1u);
  EXPECT_EQ(deviceIdOf(*a), device);
  auto inList = applyServerChange(*a, ctx, c.addresses[0], "");
  ASSERT_TRUE(inList);
  EXPECT_EQ(cap->grep("set-server: address already in the profile list; using it").size(), 1u);

  // Another centre at the new address.
  halvarine::testutil::testCentre other;
  ASSERT_TRUE(other.ok());
  // The fingerprint given is the right one for that server, so the refusal comes from its being
  // another centre and not from a pin mismatch. The address in use stays as it was.
  auto foreign = applyServerChange(*a, ctx, other.origin, other.fingerprint);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is(errOtherServer())) << foreign.error().text();
  EXPECT_EQ(baseURL(*a), c.addresses[0]);
}

// A first address that takes the connection and never finishes the TLS handshake is left after
// the dial limit, by the profile refresh at start and by the registration alike: each failure
// names the hanging handshake in the log and the status, and the agent registers on the second.
TEST_F(LinkTest, AHangingAddressIsLeftAfterTheDialLimit) {
  halvarine::testutil::testCentre c({"--listeners", "2"});
  ASSERT_TRUE(c.ok());
  httpx::testing::muteServer mute;
  // Enrolled through the centre's second listener, which the device profile does not list.
  bj::object listed{{"addresses", bj::array{bj::value(mute.origin()), bj::value(c.addresses[0])}}};
  ASSERT_FALSE(c.ctl("set_profile_addresses", listed).is_null());
  base::fakeClock clock{base::clockSource::real().now()};  // the centre checks the signed times
  // What runs on this clock goes before it: the agent, and the connections the shared transports
  // keep idle with their expiry on it.
  struct beforeTheClock {
    std::unique_ptr<Agent>& agent;
    // Declared after the clock, this object is destroyed before it, also when an ASSERT leaves the
    // test early. TearDown then finds the agent already gone, which its reset allows.
    ~beforeTheClock() {
      agent.reset();
      httpx::CloseIdle();
    }
  } goesFirst{a};
  a.reset();
  Agent::Options o;
  o.clock = &clock;
  auto made = New(log, data, "1.0.0", std::move(o));
  ASSERT_TRUE(made) << made.error().text();
  a = std::move(*made);
  setConfig([&](Config& cfg) { cfg.Server = c.addresses[1]; });
  auto fake = base::context::background(clock);
  auto enrolled = ensureEnrolled(*a, fake);
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  ASSERT_TRUE(openIdentity(*a, fake));
  ASSERT_EQ(addressCount(*a), 2);
  ASSERT_EQ(baseURL(*a), mute.origin());
  const std::string hang = "tls: " + mute.target() + " took the connection but did not finish the handshake within 20s";

  {
    std::promise<void> refreshed;
    auto done = refreshed.get_future();
    // The refresh blocks until the fake clock moves, so it needs its own thread. It is called with
    // profMu held.
    std::jthread start([&] {
      base::mutexLock g(a->profMu);
      refreshProfileAtStart(*a, fake);
      refreshed.set_value();
    });
    // The clock may move only once the dial is under way. Advanced earlier, the limit could be
    // counted from the new time and would then never run out.
    EXPECT_TRUE(mute.waitSpokenTo(1));
    clock.advance(httpx::kDialLimit);
    // The limit only keeps a broken test from hanging; past it the refresh is let go.
    bool atTheLimit = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The jthread joins when the block ends, so a refresh still waiting would hang the test before
    // the assertion could report it.
    if (!atTheLimit) clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(atTheLimit) << "the refresh at start ends at the dial limit";
  }
  auto failed = cap->grep("profile refresh at start failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(hang), std::string::npos) << failed[0];
  EXPECT_EQ(baseURL(*a), c.addresses[0]);
  auto shown = a->book.view().connErr;
  EXPECT_TRUE(
      shown.starts_with("the address answers, but not as a KYV centre (the secure connection could not be "
                        "set up) [transport: Get \"" +
                        mute.origin() + "/v1/profile/"))
      << shown;
  EXPECT_NE(shown.find(hang), std::string::npos) << shown;

  // The registration on the hanging address, with the channel loop's own move to the next one.
  useAddress(*a, 0);
  // The refresh already used one move of a two-address round. Without this restart the
  // registration's move would count as the end of the round, and the second "trying the next one"
  // line expected below would be missing.
  addressReached(*a);
  auto [loopCtx, stopLoop] = base::context::withCancel(fake);
  // Stands in for the websocket session. Being called means the registration has succeeded, and it
  // cancels the loop's context so that runChannel returns.
  a->chan.seam.runWSFn = [&, stop = stopLoop](const base::context&) -> base::Status {
    stop();
    return base::ok();
  };
  {
    std::promise<void> ended;
    auto loopEnded = ended.get_future();
    std::jthread loop([&, lc = loopCtx] {
      runChannel(*a, lc);
      ended.set_value();
    });
    // Two, because the refresh above was the first contact with this server.
    ASSERT_TRUE(mute.waitSpokenTo(2));
    clock.advance(httpx::kDialLimit);
    // The loop ends with the session after the registration; the limit only keeps a broken test
    // from hanging.
    EXPECT_EQ(loopEnded.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    stopLoop();
  }
  failed = cap->grep("register failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(hang), std::string::npos) << failed[0];
  {
    base::mutexLock g(a->stateMu);
    EXPECT_FALSE(a->state.nodeKey.empty());
  }
  // The centre saw a single registration: the attempt on the hanging address never got as far as
  // sending one.
  auto registered = c.record("register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].as_object().at("accepted").as_bool());
  EXPECT_EQ(baseURL(*a), c.addresses[0]);
  auto moves = cap->grep("KYV address unreachable; trying the next one");
  ASSERT_EQ(moves.size(), 2u);
  for (auto [line, why] : {std::pair{moves[0], "why=profile"}, {moves[1], "why=register"}}) {
    EXPECT_NE(line.find(why), std::string::npos) << line;
    EXPECT_NE(line.find("next=" + c.addresses[0]), std::string::npos) << line;
  }
  EXPECT_EQ(a->book.view().connErr, "") << "reached";
}

// The driver stops before any contact with the centre when a device record is damaged, so the
// key and the device the centre knows stay as they are.
TEST_F(LinkTest, ADamagedDeviceRecordStopsTheDriver) {
  halvarine::testutil::testCentre c;
  ASSERT_TRUE(c.ok());
  setConfig([&](Config& cfg) { cfg.Server = c.origin; });
  fs::create_directories(fs::path(data) / "devices");
  // The JSON breaks off inside a member name, as after an interrupted write. The directory is made
  // by hand because no enrolment has run yet.
  std::ofstream(fs::path(data) / "devices" / (c.profileID + ".json")) << R"({"schema": 1, "device_id": "d1", "pro)";
  auto st = ensureEnrolled(*a, ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(store::errRecordDamaged())) << st.error().text();
  EXPECT_TRUE(c.record("request").empty()) << "nothing was asked of the centre";
  EXPECT_TRUE(deviceIdOf(*a).empty());
}

TEST_F(LinkTest, WrongFingerprintNeverEnrols) {
  halvarine::testutil::testCentre c;
  ASSERT_TRUE(c.ok());
  setConfig([&](Config& cfg) {
    cfg.Server = c.origin;
    // Has the length and encoding of a real fingerprint but belongs to no server here. With a
    // fingerprint configured there is no trust on first contact to fall back on, and the centre
    // must end up with no device.
    cfg.Fingerprint = base::base64RawURL(std::string(32, 'z'));
  });
  auto r = ensureEnrolled(*a, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("server " + c.origin + ": ")) << r.error().text();
  EXPECT_TRUE(cap->grep("first contact").empty());
  EXPECT_TRUE(c.state().at("devices").as_array().empty());
}

TEST_F(LinkTest, NoServerAndTokenPolicy) {
  auto none = ensureEnrolled(*a, ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errNoServer()));
  EXPECT_EQ(a->statusFields().phase, "");
  halvarine::testutil::testCentre c({"--admission", "token", "--token", "T"});
  ASSERT_TRUE(c.ok());
  setConfig([&](Config& cfg) {
    cfg.Server = c.origin;
    cfg.Fingerprint = c.fingerprint;
    // A token made only of blanks counts as none given. The correct fingerprint keeps the server
    // check out of the way, so the admission policy is what refuses.
    cfg.Token = "   ";
  });
  auto r = ensureEnrolled(*a, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the KYV server requires an enrolment token (admission policy token) and none was given");
}

}  // namespace
}  // namespace halvarine::agent
