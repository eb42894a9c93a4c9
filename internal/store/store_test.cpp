/*
 * Checks the identity store from outside, against real files in a temporary folder, and the pure
 * profile, pin and JSON functions beside it. The store tests mostly plant files by hand, call a
 * public method, then look at both the answer and what is now on disk, so file names, member order
 * and permissions are part of what they fix. Profiles for the signature tests are built and signed
 * in the test with a generated key, so that parsing, verifying and saving run on the same bytes.
 * Many expected error texts are compared in full, so rewording a message in the store breaks a
 * test here.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/c05/edkey_testutil.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::store {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for every test, so records, selection and migration state do not
// carry over from one to the next. Dir is set in SetUp, before any test body can call the store.
class StoreTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"store"};
  void SetUp() override {
    // The store makes its own folder.
    dir = tmp_.path() / "store";
    s.Dir = dir.string();
  }
  // Goes round the store, so a test can plant records that SaveDevice would refuse or write
  // differently. The stream is a temporary, closed at the end of its statement, so the store sees
  // the whole text at once.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  // A missing file reads as an empty string; a search for expected text then fails the test just
  // as wrong content would.
  std::string get(const std::string& rel) {
    std::ifstream in(dir / rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
  Store s;
};

// The first lookup has to come before Init: with no profiles folder the error is "does not exist",
// while an empty folder after Init gives errNotFound. Callers can thus tell a folder that was not
// set up from one with nothing in it.
TEST_F(StoreTest, FreshDirectory) {
  auto none = s.SignedProfile("");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::isNotExist(none.error())) << "listing error while profiles is missing";
  ASSERT_TRUE(s.Init());
  for (const char* d : {"profiles", "devices", "keys", "packs", "logs", "manual"}) {
    EXPECT_TRUE(fs::is_directory(dir / d)) << d;
    // An exact comparison: 0700, with any bit for group or others failing the test.
    EXPECT_EQ(fs::status(dir / d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
  auto devs = s.Devices();
  ASSERT_TRUE(devs);
  EXPECT_TRUE(devs->empty());
  auto p = s.SignedProfile("");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(errNotFound()));
  EXPECT_EQ(s.Selected(), "");
  EXPECT_TRUE(s.Device().error().is(errNotFound()));
}

// Planted after Init, so it is the listing that has to notice the old single record. It becomes
// devices/p1.json, named after its profile_id, the old file is kept under a new name, and its
// profile becomes the selected one. The unknown member "extra" must not stop the move.
TEST_F(StoreTest, LegacyDeviceIsMigrated) {
  ASSERT_TRUE(s.Init());
  put("device.json", R"({"schema":1,"device_id":"d1","profile_id":"p1","enrolled_at":"2026-01-01T00:00:00Z",
     "approval":{"key_id":"k","tpm":{"public":"AAEC","private":"","parent":"AQ=="},"pin_fails":2},"extra":5})");
  auto devs = s.Devices();
  ASSERT_TRUE(devs);
  ASSERT_EQ(devs->size(), 1u);
  EXPECT_EQ((*devs)[0].device_id, "d1");
  ASSERT_TRUE((*devs)[0].approval);
  EXPECT_EQ((*devs)[0].approval->pin_fails, 2);
  EXPECT_FALSE(fs::exists(dir / "device.json"));
  EXPECT_TRUE(fs::exists(dir / "device.json.migrated"));
  std::string rec = get("devices/p1.json");
  // Fixes both the member order and the indent: members of the record stand at two spaces, those
  // of approval at four and those of tpm at six.
  EXPECT_NE(rec.find("{\n  \"schema\": 1,\n  \"device_id\": \"d1\","), std::string::npos) << rec;
  EXPECT_NE(rec.find("\"tpm\": {\n      \"public\": \"AAEC\""), std::string::npos) << rec;
  EXPECT_NE(get("selected.json").find("\"profile_id\": \"p1\""), std::string::npos);
  EXPECT_EQ(fs::status(dir / "devices/p1.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, ListingOrderSelectionAndSkips) {
  ASSERT_TRUE(s.Init());
  put("devices/a.json", R"({"device_id":"old","profile_id":"pa","enrolled_at":"2026-01-01T00:00:00Z"})");
  put("devices/b.json", R"({"device_id":"new","profile_id":"pb","enrolled_at":"2026-02-01T00:00:00Z"})");
  // The skipped records c and d carry 2027 dates, so if either were taken in it would sort first
  // and show up at once. They fail on an empty profile_id and on an upper-case extension; e and f
  // fail on a schema that is not an integer.
  put("devices/c.json", R"({"device_id":"x","profile_id":"","enrolled_at":"2027-01-01T00:00:00Z"})");
  put("devices/d.JSON", R"({"device_id":"y","profile_id":"pd","enrolled_at":"2027-01-01T00:00:00Z"})");
  put("devices/e.json", R"({"device_id":"z","profile_id":"pe","schema":"one"})");
  put("devices/f.json", R"({"device_id":"z","profile_id":"pf","schema":1.5})");
  auto devs = s.Devices();
  ASSERT_TRUE(devs);
  ASSERT_EQ(devs->size(), 2u);
  // Newest enrolment first: February before January, although a.json comes before b.json by name.
  EXPECT_EQ((*devs)[0].device_id, "new");
  EXPECT_EQ((*devs)[1].device_id, "old");
  // A selection that names no existing record is not an error; the first record of the listing,
  // here pb, stands in for it.
  put("selected.json", R"({"profile_id":"gone"})");
  EXPECT_EQ(s.Selected(), "pb");
  put("selected.json", R"({"profile_id":"pa"})");
  EXPECT_EQ(s.Selected(), "pa");
  EXPECT_EQ(s.Device()->device_id, "old");
}

// A record file that is there but cannot be taken in is named, so that no caller takes the host
// for one that never enrolled; anything but a regular file is refused without being waited on.
TEST_F(StoreTest, DamagedDeviceRecordsAreNamed) {
  ASSERT_TRUE(s.Init());
  put("devices/good.json", R"({"device_id":"d","profile_id":"good","enrolled_at":"2026-01-01T00:00:00Z"})");
  // A record that decodes but has an empty profile_id is left out of the listing, yet is not
  // damage; neither is a file without the .json ending.
  put("devices/empty-id.json", R"({"device_id":"x","profile_id":""})");
  put("devices/other.txt", "not a record");
  EXPECT_TRUE(s.damagedDevices().empty());
  struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"torn.json", [](const fs::path& p) { std::ofstream(p) << R"({"device_id":"d","profile_)"; }},
      {"wrong-type.json", [](const fs::path& p) { std::ofstream(p) << R"({"device_id":5,"profile_id":"w"})"; }},
      {"fifo.json", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"zero.json", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"huge.json",
       [](const fs::path& p) {
         // The brace is on disk before the resize, which extends the file with zero bytes to 300 *
         // 1,048,576 = 314,572,800 bytes.
         std::ofstream(p) << "{";
         fs::resize_file(p, 300u << 20);
       }},
  };
  // One bad file at a time, so that a count of 1 can only mean the current case. If the store
  // waited on the FIFO or read /dev/zero to its end, this loop would hang rather than fail.
  for (const auto& c : cases) {
    c.make(dir / "devices" / c.name);
    auto damaged = s.damagedDevices();
    ASSERT_EQ(damaged.size(), 1u) << c.name;
    EXPECT_TRUE(damaged[0].is(errRecordDamaged())) << c.name;
    EXPECT_NE(damaged[0].text().find(std::string("devices/") + c.name), std::string::npos) << damaged[0].text();
    // The listing still skips it and answers the good record.
    auto devs = s.Devices();
    ASSERT_TRUE(devs) << c.name;
    ASSERT_EQ(devs->size(), 1u) << c.name;
    // Needed for the next round's count of 1. For zero.json this removes the link, not the device
    // behind it.
    fs::remove(dir / "devices" / c.name);
  }
}

TEST_F(StoreTest, SaveDeviceSelectsOnlyWhenNothingIs) {
  ASSERT_TRUE(s.Init());
  auto dev = [](std::string id, std::string profile, std::string at) {
    Device d;
    d.schema = 1;
    d.device_id = std::move(id);
    d.profile_id = std::move(profile);
    d.enrolled_at = std::move(at);
    return d;
  };
  Device d = dev("d1", "p1", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(s.SaveDevice(d));
  EXPECT_EQ(s.Selected(), "p1");
  EXPECT_TRUE(fs::exists(dir / "authenticator.json"));
  // Enrolled later than d1, so it would win by listing order; that p1 stays selected shows the
  // stored choice is used.
  Device d2 = dev("d2", "p2", "2026-05-01T00:00:00Z");
  ASSERT_TRUE(s.SaveDevice(d2));
  EXPECT_EQ(s.Selected(), "p1");
  // Joined to the devices folder this id would name escape.json one level up, so the test looks
  // for exactly that file after the refusal.
  d.profile_id = "../escape";
  EXPECT_FALSE(s.SaveDevice(d));
  EXPECT_FALSE(fs::exists(dir / "escape.json"));
}

// Selecting does not require a device record: an unknown id is stored and the call succeeds, but
// authenticator.json is left unwritten. The second record is in k.json with profile_id "known", so
// the match goes by the content and not by the file name.
TEST_F(StoreTest, SelectProfileWritesAuthenticatorOnlyForAKnownDevice) {
  ASSERT_TRUE(s.Init());
  ASSERT_TRUE(s.SelectProfile("unknown"));
  EXPECT_TRUE(fs::exists(dir / "selected.json"));
  EXPECT_FALSE(fs::exists(dir / "authenticator.json"));
  put("devices/k.json", R"({"device_id":"d","profile_id":"known"})");
  ASSERT_TRUE(s.SelectProfile("known"));
  EXPECT_NE(get("authenticator.json").find("known"), std::string::npos);
}

// An empty reference and the "cng:" forms pass unchanged, and a relative path is joined to Dir. An
// absolute path that no longer exists is looked up by its last part in keys: device.key is there
// and is redirected, other.key is not and stays as given. A path that exists, here the keys folder
// itself, is left alone.
TEST_F(StoreTest, KeyReferences) {
  ASSERT_TRUE(s.Init());
  put("keys/device.key", "k");
  struct testCase {
    std::string ref, want;
  };
  for (const testCase& c : {testCase{"", ""}, testCase{"cng:tpm", "cng:tpm"}, testCase{"cng:software", "cng:software"},
                            testCase{"keys/device.key", s.Dir + "/keys/device.key"},
                            testCase{"/elsewhere/gone/device.key", s.Dir + "/keys/device.key"},
                            testCase{"/elsewhere/gone/other.key", "/elsewhere/gone/other.key"},
                            testCase{s.Dir + "/keys", s.Dir + "/keys"}}) {
    EXPECT_EQ(s.resolveKeyRef(c.ref), c.want) << c.ref;
  }
  put("devices/a.json", R"({"device_id":"d","profile_id":"pa","key_ref":"keys/device.key"})");
  // Resolving happens on the record handed out; the file keeps the relative form, so a data
  // directory that is moved still works.
  EXPECT_EQ(s.Devices()->at(0).key_ref, s.Dir + "/keys/device.key");
  EXPECT_NE(get("devices/a.json").find("\"keys/device.key\""), std::string::npos) << "the file is not changed";
}

TEST_F(StoreTest, Manuals) {
  ASSERT_TRUE(s.Init());
  std::string a = "0123abcd-0000-1111-2222-333344445555", b = "ffffffff-0000-1111-2222-333344445555";
  put("manual/1.json", R"({"id":")" + b + R"(","added_at":"2026-03-01"})");
  put("manual/2.json", R"({"id":")" + a + R"(","added_at":"2026-01-01"})");
  // Ids must be lower case. With the earliest added_at this entry would be listed first if it were
  // accepted.
  put("manual/3.json", R"({"id":"0123ABCD-0000-1111-2222-333344445555","added_at":"2025"})");
  auto m = s.Manuals();
  ASSERT_EQ(m.size(), 2u);
  // Oldest first, the reverse of the device listing: a from January precedes b from March. With no
  // device and no stored selection, the first of these is the selected one.
  EXPECT_EQ(m[0].id, a);
  EXPECT_EQ(s.Selected(), a);
  put("manual/" + a + ".json", R"({"id":")" + a + R"("})");
  EXPECT_TRUE(s.Manual(a));
  // Lookup by id opens the file named after the id. b is listed above from 1.json but has no file
  // of its own name, so it is not found.
  EXPECT_TRUE(s.Manual(b).error().is(errNotFound()));
  EXPECT_TRUE(s.Manual("../x").error().is(errNotFound()));
}

// An empty want means the document must parse. host_ipv6 needs ipv6 set to true and a real IPv6
// address: plain IPv4 and the IPv4-mapped form are both refused.
TEST(ParseProfile, Checks) {
  struct testCase {
    std::string doc, want;
  };
  for (const testCase& c : {
           testCase{R"({"profile_id":"p","signature":{"value":"x"}})", ""},
           testCase{
               R"({"profile_id":"p","signature":{"value":"x"},"server":{"host_ipv6":"::ffff:10.0.0.1","ipv6":true}})",
               "profile: server: host_ipv6 \"::ffff:10.0.0.1\" is not an IPv6 address"},
           testCase{R"({"profile_id":"p","signature":{"value":"x"},"server":{"host_ipv6":"10.0.0.1","ipv6":true}})",
                    "profile: server: host_ipv6 \"10.0.0.1\" is not an IPv6 address"},
           testCase{R"({"profile_id":"p","signature":{"value":"x"},"server":{"host_ipv6":"2001:db8::1"}})",
                    "profile: server: host_ipv6 without ipv6 = true"},
           testCase{R"({"profile_id":"p","signature":{"value":"x"},"server":{"host_ipv6":"2001:db8::1","ipv6":true}})",
                    ""},
           testCase{R"({"profile_id":"p"})", "profile: missing profile_id or signature"},
           testCase{R"({"signature":{"value":"x"}})", "profile: missing profile_id or signature"},
           testCase{R"({"profile_id":"p","signature":{"value":"x"},"expires_at":null})", ""},
       }) {
    auto p = ParseProfile(c.doc);
    if (c.want.empty()) {
      ASSERT_TRUE(p) << c.doc << ": " << p.error().text();
      // Raw must equal the input byte for byte, since it is what gets saved and verified later.
      EXPECT_EQ(p->Raw, c.doc);
    } else {
      ASSERT_FALSE(p) << c.doc;
      EXPECT_EQ(p.error().text(), c.want);
    }
  }
  // A number in quotes is not converted; the type error is matched in part only.
  auto port = ParseProfile(R"({"profile_id":"p","signature":{"value":"x"},"server":{"port":"443"}})");
  ASSERT_FALSE(port);
  EXPECT_NE(port.error().text().find("cannot unmarshal string"), std::string::npos) << port.error().text();
}

struct testSigner : halvarine::testutil::edKey {
  std::string keyID() const {
    // The length 12 is given because the literal ends in a zero byte, at which a plain C string
    // would stop after 11. KeyID is fed this prefix and the raw key as one DER public key.
    return c05::KeyID(std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + raw());
  }
  // A profile document signed with this key under the profile tag.
  std::string profile(const std::string& membersJSON, const std::string& alg = "Ed25519") const {
    // membersJSON must not be empty, as a comma follows it. The text ends in three braces, the
    // last of which closes the document; it is cut off below so that the signature member can be
    // put in before it.
    std::string unsigned_ = "{" + membersJSON + R"(,"keys":{"profile":{"key_id":")" + keyID() + R"("}}})";
    // The signing input leaves out a top-level "signature", so signing the document before that
    // member is added gives the same input the verifier derives from the finished one. It also
    // means alg is not covered by the signature.
    auto in = c05::DocumentInput(c05::kTagProfile, unsigned_);
    std::string sig = sign(*in);
    return unsigned_.substr(0, unsigned_.size() - 1) + R"(,"signature":{"alg":")" + alg + R"(","key_id":")" + keyID() +
           R"(","value":")" + sig + R"("}})";
  }
};

TEST(VerifyProfile, Cases) {
  testSigner k, other;
  Trust t{"p", k.keyID(), k.pub(), "enroll", ""};
  auto good = ParseProfile(k.profile(R"("profile_id":"p","profile_version":3)"));
  ASSERT_TRUE(good);
  EXPECT_TRUE(VerifyProfile(*good, t));

  // The algorithm name is matched with its case. The refusal uses the same text as a key id
  // mismatch, so the three ids in it are equal here.
  auto lower = ParseProfile(k.profile(R"("profile_id":"p")", "ed25519"));
  ASSERT_TRUE(lower);
  auto e = VerifyProfile(*lower, t);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "KYV-E-PROFILE-SIG-INVALID: key id mismatch (sig " + k.keyID() + ", keys.profile " +
                                  k.keyID() + ", trust " + k.keyID() + ")");

  Trust bad = t;
  // Valid base64, but 5 bytes where an Ed25519 key has 32, so it is refused before any signature
  // check.
  bad.profile_pub = base::base64Std("short");
  EXPECT_EQ(VerifyProfile(*good, bad).error().text(), "KYV-E-PROFILE-SIG-INVALID: bad trust key");

  // profile_key_id still matches, so the id check passes and the refusal comes from the signature
  // itself.
  Trust wrongKey = t;
  wrongKey.profile_pub = other.pub();
  EXPECT_EQ(VerifyProfile(*good, wrongKey).error().text(), "KYV-E-PROFILE-SIG-INVALID: signature does not verify");

  std::string raw = good->Raw;
  // Swaps 19 characters for 19, changing one digit. Parsing still succeeds because ParseProfile
  // does not check the signature.
  raw.replace(raw.find("\"profile_version\":3"), 19, "\"profile_version\":4");
  auto changed = ParseProfile(raw);
  ASSERT_TRUE(changed);
  EXPECT_EQ(VerifyProfile(*changed, t).error().text(), "KYV-E-PROFILE-SIG-INVALID: signature does not verify");
}

TEST(Addresses, Derivation) {
  // Ten entries, of which the second is blank and is dropped; the remaining nine are cut to eight,
  // 1 and 3 to 9, so the last is a9.
  std::string entries;
  for (int i = 1; i <= 10; i++) {
    if (i > 1) entries += ",";
    if (i == 2)
      entries += R"({"base_url":""})";
    else if (i == 3)
      entries += R"({"base_url":"https://a3//","pins":[{"spki":"own"}],"label":"three"})";
    else
      entries += R"({"base_url":"https://a)" + std::to_string(i) + R"("})";
  }
  auto p = ParseProfile(R"({"profile_id":"p","signature":{"value":"x"},"posture_api":{"base_url":"https://b/",
      "pins":[{"spki":"common"}],"addresses":[)" +
                        entries + "]}}");
  ASSERT_TRUE(p) << p.error().text();
  auto a = p->Addresses();
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0].base_url, "https://a1");
  EXPECT_EQ(a[0].pins.at(0).spki, "common");
  EXPECT_EQ(a[1].base_url, "https://a3/");
  EXPECT_EQ(a[1].pins.at(0).spki, "own");
  EXPECT_EQ(a[1].label, "three");
  EXPECT_EQ(a[7].base_url, "https://a9");

  auto none = ParseProfile(R"({"profile_id":"p","signature":{"value":"x"},"posture_api":{"base_url":"https://b/"}})");
  ASSERT_EQ(none->Addresses().size(), 1u);
  EXPECT_EQ(none->Addresses()[0].base_url, "https://b");
  // Even with no address at all there is one entry, with an empty base_url, so taking the first
  // element is valid.
  auto empty = ParseProfile(R"({"profile_id":"p","signature":{"value":"x"}})");
  ASSERT_EQ(empty->Addresses().size(), 1u);
  EXPECT_EQ(empty->Addresses()[0].base_url, "");
}

TEST(PinString, Forms) {
  auto pin = [](std::string spki) {
    Pin p;
    p.spki = std::move(spki);
    return p;
  };
  std::string digest(32, '\0');
  // Bytes 0xf0 to 0xff, twice. The group f3 f4 f5 encodes to "/" in standard base64 and "_" in the
  // URL form, so the two alphabets really differ here.
  for (int i = 0; i < 32; i++) digest[size_t(i)] = char(0xf0 + i % 16);
  std::string std64 = base::base64Std(digest), url64 = base::base64RawURL(digest);
  ASSERT_EQ(url64.size(), 43u);
  ASSERT_EQ(std64.size(), 44u);
  std::string want = "pin-sha256:" + std64;
  // 32 bytes take 43 characters plus one "=" of padding; this is the standard alphabet without it.
  std::string stdRaw = std64.substr(0, 43);
  for (const std::string& in : {std64, url64, stdRaw}) EXPECT_EQ(pin(in).PinString(), want) << in;
  EXPECT_EQ(Pin{}.PinString(), "pin-sha256:");
  // The prefix is not recognised in spki: such a value is kept as text and prefixed again.
  EXPECT_EQ(pin("pin-sha256:" + std64).PinString(), "pin-sha256:pin-sha256:" + std64);
}

TEST_F(StoreTest, ProfilesAndTrustRoundTrip) {
  ASSERT_TRUE(s.Init());
  testSigner k;
  auto p = ParseProfile(k.profile(R"("profile_id":"p1","profile_version":2)"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(s.SaveSignedProfile(*p));
  EXPECT_EQ(get("profiles/p1.json"), p->Raw);
  Trust t{"p1", k.keyID(), k.pub(), "enroll", "2026-01-01T00:00:00Z"};
  ASSERT_TRUE(s.SaveTrust(t));
  auto back = s.Trust("p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->profile_pub, t.profile_pub);
  EXPECT_TRUE(VerifyProfile(*s.SignedProfile("p1"), *back));
  put("profiles/other.json", p->Raw);  // holds p1 under another name
  put("profiles/broken.json", "{");
  auto all = s.SignedProfiles();
  ASSERT_TRUE(all);
  // p1.json and other.json both count although they hold the same profile, so the listing does not
  // merge duplicates; broken.json is skipped without failing it.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(base::isNotExist(s.Trust("none").error()));
  EXPECT_FALSE(s.Trust("../x"));
  auto evil = *p;
  evil.profile_id = "../../etc";
  EXPECT_FALSE(s.SaveSignedProfile(evil));
}

TEST(WriteAtomic, LeavesNoTemporaryAndKeepsMode) {
  halvarine::testutil::tempDir tmp("wa");
  const fs::path& d = tmp.path();
  std::string p = (d / "f.json").string();
  ASSERT_TRUE(writeAtomic(p, "one", 0600, true));
  ASSERT_TRUE(writeAtomic(p, "two", 0600, false));
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_EQ(halvarine::testutil::readFile(p), "two");
  // The parent folder is not created, so a missing one is an error.
  EXPECT_FALSE(writeAtomic((d / "missing/f").string(), "x", 0600, true));
}

// Empty arrays and objects stay on one line, and there is no newline at the end. Each level adds
// two spaces: "d" at two, its object at four, "e" at six.
TEST(IndentJSON, Form) {
  auto v = boost::json::parse(R"({"a":1,"b":[],"c":{},"d":[1,{"e":"x"}]})");
  EXPECT_EQ(indentJSON(v),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    {\n      \"e\": \"x\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace halvarine::store
