/*
 * Runs registry items against a fake host and its registry and checks the one observation each run
 * emits. The tests plant keys through the fixture, call run and then compare values, key entries,
 * status, reason and error lines. They cover how each type is rendered, what happens to missing
 * and denied keys, the limits on values and subkeys, and the masking of credentials. Limits are
 * probed with counts just over or on both sides of them, so changing a constant in the header
 * means changing the numbers here.
 */
#include "internal/agent/registry/regread.h"

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/files/json_testutil.h"
#include "internal/agent/registry/registry_testutil.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/text.h"
#include "internal/mask/obs.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using platform::regType;
using platform::rootHive;
using testutil::registryItem;

// The reader's own digest function is local to its source file, so the expected digests are
// computed by this copy.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The order of the members matters: host puts the test's registry in place before reg is taken,
// and token, declared after host, is undone before it.
struct RegistryReaderTest : ::testing::Test {
  testutil::fakeFileHost host;
  testutil::systemToken token;
  platform::registry& reg = platform::registry::system();

  // Creates the parents on the way and also returns a key that exists already, so tests can call
  // it again to add values.
  platform::regKey key(const std::string& path) { return reg.create(rootHive::HKLM, path).value(); }
  // Expects exactly one more observation than before, whatever the outcome of the keys, and
  // returns a copy of it.
  observationV2 run(const planItem& item) {
    size_t before = host.emitted.size();
    runRegistry(host, base::context::background(host.clock()), item);
    EXPECT_EQ(host.emitted.size(), before + 1);
    return host.emitted.back();
  }
  // The references returned here and by values point into the observation, which must outlive
  // their use.
  static const bj::object& data(const observationV2& o) { return o.data->as_object(); }
  static const bj::object& values(const observationV2& o) { return data(o).at("values").as_object(); }
};

TEST_F(RegistryReaderTest, EachTypeRenderedAndMaskedByItsName) {
  auto k = key("SOFTWARE\\Vendor");
  // Two of the sizes sit on either side of the 4,096-byte limit for raw data; the third is for a
  // large value with a secret name.
  std::string raw4096(4096, '\x07'), raw4097(4097, '\x07'), raw5000(5000, '\x01');
  ASSERT_TRUE(k.setValue("Port", regType::dword, platform::regDwordData(8443)));
  // Above the largest signed 64-bit number, so the value must be carried as unsigned to come
  // through unchanged.
  ASSERT_TRUE(k.setValue("Big", regType::qword, platform::regQwordData(0xFFFFFFFFFFFFFFFF)));
  ASSERT_TRUE(k.setString("Server", "db.example.test"));
  ASSERT_TRUE(k.setValue("Path", regType::expandSz, platform::regStringData("%ProgramFiles%\\Vendor")));
  ASSERT_TRUE(k.setString("Password", "Reg-Secret-4471"));
  ASSERT_TRUE(k.setValue("Hosts", regType::multiSz, platform::regMultiStringData({"a.test", "b.test"})));
  ASSERT_TRUE(k.setValue("Tokens", regType::multiSz, platform::regMultiStringData({"Reg-Token-1", "Reg-Token-2"})));
  ASSERT_TRUE(k.setValue("Blob", regType::binary, std::string("\1\2\3", 3)));
  ASSERT_TRUE(k.setValue("Nothing", regType::none, ""));
  ASSERT_TRUE(k.setValue("Page", regType::binary, raw4096));
  ASSERT_TRUE(k.setValue("Bigger", regType::binary, raw4097));
  // Type 5 is stored as a number but is not one of the number types the reader takes, so it is
  // rendered raw. The explicit length is needed because the data begin with a zero byte.
  ASSERT_TRUE(k.setValue("BigEndian", regType(5), std::string("\0\0\0\1", 4)));
  ASSERT_TRUE(k.setValue("DbPassword", regType::binary, std::string("\x10\x20\x30", 3)));
  ASSERT_TRUE(k.setValue("LongPassword", regType::binary, raw5000));
  // Three bytes under a type that needs four: the read fails for a reason other than the type, so
  // no raw form is tried.
  ASSERT_TRUE(k.setValue("Short", regType::dword, std::string("\1\2\3", 3)));
  auto o = run(registryItem("registry", {"HKLM\\SOFTWARE\\Vendor"}));
  const auto& v = values(o);
  EXPECT_EQ(v.at("Port"), 8443);
  EXPECT_EQ(v.at("Big"), bj::value(uint64_t(0xFFFFFFFFFFFFFFFF)));
  EXPECT_EQ(v.at("Server"), "db.example.test");
  // The variable stays unexpanded: the observation tells what is stored, not what it means on this
  // host.
  EXPECT_EQ(v.at("Path"), "%ProgramFiles%\\Vendor");
  EXPECT_EQ(v.at("Hosts"), (bj::array{"a.test", "b.test"}));
  EXPECT_EQ(v.at("Blob"), "type3:base64:AQID");
  EXPECT_EQ(v.at("Nothing"), "type0:base64:");
  // 4,096 bytes are 1,365 groups of three and one byte over, so 1,366 groups of four characters:
  // 5,464.
  EXPECT_EQ(v.at("Page").as_string().size(), std::string("type3:base64:").size() + 5464);
  EXPECT_EQ(v.at("Bigger"), bj::value("type3:sha256:" + sha256Hex(raw4097) + ":bytes=4097"));
  EXPECT_EQ(v.at("BigEndian"), "type5:base64:AAAAAQ==");
  // Secrets by their names: a text, each text of a list, a small value of another type; a large
  // one is its digest, never its data.
  auto placeholderOf = [&](std::string_view key) {
    // Finds the placeholder by the summary recorded under the value's name. A miss returns a
    // readable text, so the comparison fails with the reason in its message.
    for (const auto& s : o.masked)
      if (s.key == key) return mask::placeholder(s.id);
    return std::string("no summary for ") + std::string(key);
  };
  EXPECT_EQ(v.at("Password"), bj::value(placeholderOf("Password")));
  EXPECT_EQ(v.at("DbPassword"), bj::value(placeholderOf("DbPassword")));
  ASSERT_EQ(v.at("Tokens").as_array().size(), 2u);
  // Only the start is compared, because both texts of the list are masked under the one name and
  // the lookup above would return the first summary for either.
  for (const auto& t : v.at("Tokens").as_array()) EXPECT_TRUE(std::string(t.as_string()).starts_with("***KYV:m"));
  EXPECT_EQ(v.at("LongPassword"), bj::value("type3:sha256:" + sha256Hex(raw5000) + ":bytes=5000"));
  // The encoded line is searched as a whole, so a secret that slipped into an error or a summary
  // would be found too. ECAw is the base64 of the bytes 10 20 30 planted in DbPassword.
  std::string line = *encodeObservation(o);
  for (const char* s : {"Reg-Secret-4471", "Reg-Token-1", "Reg-Token-2", "type3:base64:ECAw"})
    EXPECT_EQ(line.find(s), std::string::npos) << s;
  // A value whose data do not fit its type fails alone.
  EXPECT_FALSE(v.contains("Short"));
  EXPECT_EQ(o.errors, std::vector<std::string>{"HKLM\\SOFTWARE\\Vendor\\Short: DWORD value is not 4 bytes long"});
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "source_unreadable");
  // Fifteen values were planted and Short is the one left out.
  EXPECT_EQ(v.size(), 14u);
}

TEST_F(RegistryReaderTest, KeysThatAreMissingDeniedOrNoPath) {
  // The deny entry for SYSTEM comes first, and SYSTEM is the user the fixture's token stands for,
  // so the open is refused although administrators are allowed.
  ASSERT_TRUE(key("SOFTWARE\\Locked").setSecurity("O:BAG:BAD:(D;;KA;;;SY)(A;;KA;;;BA)"));
  // The empty name is the key's default value.
  ASSERT_TRUE(key("SOFTWARE\\Here").setString("", "default"));
  struct testCase {
    const char* name;
    std::vector<std::string> keys;
    std::string status, reason;
    bj::array entries;
    bool exists;
    std::vector<std::string> errors;
  } cases[] = {
      {"a key that does not exist",
       {"HKLM\\SOFTWARE\\Gone"},
       "ok",
       "",
       {bj::object{{"key", "HKLM\\SOFTWARE\\Gone"}, {"exists", false}}},
       false,
       {}},
      {"a denied key",
       {"HKLM\\SOFTWARE\\Locked"},
       "error",
       "access_denied",
       {},
       false,
       {"HKLM\\SOFTWARE\\Locked: Access is denied."}},
      {"missing and denied",
       {"HKLM\\SOFTWARE\\Gone", "HKLM\\SOFTWARE\\Locked"},
       "partial",
       "access_denied",
       {bj::object{{"key", "HKLM\\SOFTWARE\\Gone"}, {"exists", false}}},
       false,
       {"HKLM\\SOFTWARE\\Locked: Access is denied."}},
      {"no registry path, then a key",
       {"HKXX\\Software", "hklm/software/here"},
       "partial",
       "invalid_value",
       {bj::object{{"key", "hklm/software/here"}, {"exists", true}}},
       true,
       {"HKXX\\Software: not a registry path"}},
      // The 64-bit view: a key of the 32-bit view alone is not there.
      {"a key of the 32-bit view",
       {"HKLM\\SOFTWARE\\Only32"},
       "ok",
       "",
       {bj::object{{"key", "HKLM\\SOFTWARE\\Only32"}, {"exists", false}}},
       false,
       {}},
  };
  // Opened without the 64-bit flag, so the key lands in the 32-bit view, while the reader asks for
  // the 64-bit one and must report it as missing.
  ASSERT_TRUE(reg.create(rootHive::HKLM, "SOFTWARE\\Only32", platform::KEY_ALL_ACCESS)->setString("v", "32"));
  for (const auto& c : cases) {
    auto o = run(registryItem("registry", c.keys));
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.reasonCode, c.reason) << c.name;
    EXPECT_EQ(data(o).at("keys"), c.entries) << c.name;
    EXPECT_EQ(data(o).at("exists"), c.exists) << c.name;
    EXPECT_EQ(o.errors, c.errors) << c.name;
    // The field is left out unless a value list was cut; it is never sent as false.
    EXPECT_FALSE(data(o).contains("truncated")) << c.name;
    ASSERT_TRUE(o.subject) << c.name;
    // The subject is the first key as the item writes it, even when that text is no registry path.
    EXPECT_EQ(o.subject->resource, c.keys[0]) << c.name;
    EXPECT_EQ(o.subject->instanceKey, "web-01") << c.name;
  }
  auto here = run(registryItem("registry", {"HKLM\\SOFTWARE\\Here"}));
  EXPECT_EQ(values(here), (bj::object{{"", "default"}}));
  // The counts in the log line must be those from before the data were moved into the observation.
  // The earlier run over this key ended partial, so just one line matches.
  EXPECT_EQ(host.sink->grep("msg=\"registry observation\" item=reg-1 keys=1 values=1 status=ok").size(), 1u);
}

TEST_F(RegistryReaderTest, NamedValuesTheValueCapAndTheWalk) {
  auto k = key("SOFTWARE\\Many");
  // One value more than the limit of 64, so the last one listed, v64, is the one cut.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(k.setString("v" + std::to_string(i), "x"));
  auto many = run(registryItem("registry", {"HKLM\\SOFTWARE\\Many"}));
  EXPECT_EQ(values(many).size(), 64u);
  EXPECT_FALSE(values(many).contains("v64"));
  EXPECT_EQ(data(many).at("truncated"), true);
  EXPECT_EQ(many.status, "partial");
  EXPECT_EQ(many.reasonCode, "quota_exceeded");
  EXPECT_EQ(many.errors, std::vector<std::string>{"HKLM\\SOFTWARE\\Many: more than 64 values; name the values the "
                                                  "pack needs (source.values)"});
  // An earlier failure keeps its reason; the cut does not take it over.
  auto after = run(registryItem("registry", {"HKXX\\x", "HKLM\\SOFTWARE\\Many"}));
  // The bad path fails first and sets the reason; the cut that follows still marks the data as
  // truncated.
  EXPECT_EQ(after.reasonCode, "invalid_value");
  EXPECT_EQ(data(after).at("truncated"), true);
  // Named values: every one asked for, in every key of the walk; one the key lacks is left out.
  ASSERT_TRUE(key("SOFTWARE\\Many\\Sub").setString("v1", "sub"));
  planItem named = registryItem("registry", {"HKLM\\SOFTWARE\\Many"});
  // Asking by name also gets round the limit: the key still holds 65 values, yet the run below
  // ends "ok".
  named.source->values = {"v1", "absent"};
  named.source->recursive = true;
  auto n = run(named);
  EXPECT_EQ(values(n), (bj::object{{"v1", "x"}, {"Sub\\v1", "sub"}}));
  EXPECT_EQ(n.status, "ok");
  // A later key's value of the same relative path replaces the earlier one.
  ASSERT_TRUE(key("SOFTWARE\\Other").setString("v1", "other"));
  named.source->keys.push_back("HKLM\\SOFTWARE\\Other");
  EXPECT_EQ(values(run(named)).at("v1"), "other");
}

TEST_F(RegistryReaderTest, TheWalkGoesDepthFirstAndStopsAt256Subkeys) {
  ASSERT_TRUE(key("SOFTWARE\\Tree").setString("", "top"));
  ASSERT_TRUE(key("SOFTWARE\\Tree\\A\\Deep").setString("d", "deep"));
  ASSERT_TRUE(key("SOFTWARE\\Tree\\A").setString("", "a"));
  ASSERT_TRUE(key("SOFTWARE\\Tree\\B").setString("b", "b"));
  // C is listed last and refuses SYSTEM, so the values of A and B must survive a failure in the
  // same walk.
  ASSERT_TRUE(key("SOFTWARE\\Tree\\C").setSecurity("O:BAG:BAD:(D;;KA;;;SY)"));
  planItem it = registryItem("registry", {"HKLM\\SOFTWARE\\Tree"});
  it.source->recursive = true;
  auto o = run(it);
  // The default values show the naming: "" for the item key itself and "A\" for its subkey A.
  EXPECT_EQ(values(o), (bj::object{{"", "top"}, {"A\\", "a"}, {"A\\Deep\\d", "deep"}, {"B\\b", "b"}}));
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "access_denied");
  EXPECT_EQ(o.errors, std::vector<std::string>{"HKLM\\SOFTWARE\\Tree\\C: Access is denied."});

  // 300 subkeys in one level below the first of two: 256 read, the cut said at that level and
  // again at the level above, which still has a name to visit.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(key(fmt::format("SOFTWARE\\Wide\\First\\k{:03d}", i)).setString("n", "1"));
  // Gives the upper level a name still to visit once First has used up the budget; without it the
  // second error line would not appear.
  ASSERT_TRUE(key("SOFTWARE\\Wide\\Second").setString("n", "2"));
  planItem wide = registryItem("registry", {"HKLM\\SOFTWARE\\Wide"});
  wide.source->recursive = true;
  auto w = run(wide);
  // First takes one of the 256 and holds no value itself, which leaves k000 to k254 with one value
  // each: 255.
  EXPECT_EQ(values(w).size(), 255u);  // First counts as one of the 256
  EXPECT_TRUE(values(w).contains("First\\k254\\n"));
  EXPECT_FALSE(values(w).contains("First\\k255\\n"));
  // The flag belongs to the limit on values; a walk cut short shows only in the reason and the
  // errors.
  EXPECT_FALSE(data(w).contains("truncated"));
  EXPECT_EQ(w.reasonCode, "quota_exceeded");
  EXPECT_EQ(w.errors,
            (std::vector<std::string>{"HKLM\\SOFTWARE\\Wide\\First: more than 256 subkeys; the rest is not read",
                                      "HKLM\\SOFTWARE\\Wide: more than 256 subkeys; the rest is not read"}));
}

// The leak corpus of the registry: values where Windows servers keep credentials, under the names
// they are kept by, each with a value made afresh for the run, beside near misses whose names or
// values must stay in clear. No fresh secret reaches the observation, with or without a catalog.
TEST_F(RegistryReaderTest, SecretsByNameLeaveAsPlaceholdersAndNearMissesStayInClear) {
  // Seeded anew for each run, so no rule can pass by knowing the planted texts.
  std::mt19937 rng(std::random_device{}());
  auto fresh = [&] {
    // Letters and digits that are easily confused, such as O and 0, are left out; sizeof less one
    // skips the closing zero byte. With its fixed start and end each text is 22 characters long.
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string s = "Rk";
    for (int i = 0; i < 18; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    return s + "7!";
  };
  struct planted {
    std::string name;
    regType type;
    std::string data;                  // as stored
    std::vector<std::string> secrets;  // the fresh values that must not leave; none for a near miss
    bj::value clear;                   // what a near miss renders as
  };
  std::vector<planted> corpus;
  // Plants one text value with a fresh secret put where the form has {}. By default the secret is
  // the whole text. fmt::runtime is needed because the form is not known at compile time.
  auto secretText = [&](std::string name, std::string form = "{}") {
    std::string v = fresh();
    corpus.push_back(
        {std::move(name), regType::sz, platform::regStringData(fmt::format(fmt::runtime(form), v)), {v}, nullptr});
  };
  secretText("DefaultPassword");
  secretText("ProxyPassword");
  secretText("SQLPassword");
  secretText("ClientSecret");
  secretText("ApiKey");
  secretText("AccessToken");
  // Here and in the URL below the secret is only a part of the text.
  secretText("ConnectionString", "Server=db01;Database=shop;User Id=sa;Password={};");
  secretText("Url", "https://svc:{}@repo.example.test/feed");
  std::string t1 = fresh(), t2 = fresh(), b1 = fresh();
  corpus.push_back({"Tokens", regType::multiSz, platform::regMultiStringData({t1, t2}), {t1, t2}, nullptr});
  // Binary data leave as base64, so looking for the raw text alone would prove nothing; the
  // encoded form is searched for at the end of the loop.
  corpus.push_back({"DbPassword", regType::binary, b1, {b1}, nullptr});
  // The near misses begin here. Several have password, token or user in their names but hold
  // settings, and must come through unchanged.
  corpus.push_back({"DefaultUserName", regType::sz, platform::regStringData("Administrator"), {}, "Administrator"});
  corpus.push_back({"PasswordExpiryWarning", regType::dword, platform::regDwordData(14), {}, 14});
  corpus.push_back({"TokenLifetimeMinutes", regType::sz, platform::regStringData("60"), {}, "60"});
  corpus.push_back({"ServerTokens", regType::sz, platform::regStringData("Prod"), {}, "Prod"});
  corpus.push_back({"AutoAdminLogon", regType::sz, platform::regStringData("1"), {}, "1"});
  corpus.push_back(
      {"InstallPath", regType::sz, platform::regStringData("C:\\Program Files\\Shop"), {}, "C:\\Program Files\\Shop"});
  auto k = key("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon");
  for (const auto& c : corpus) ASSERT_TRUE(k.setValue(c.name, c.type, c.data)) << c.name;
  // The same stored values are read twice, first without an engine and then with the catalog, and
  // must meet the same expectations both times.
  for (bool catalog : {false, true}) {
    host.setEngine(catalog ? testutil::catalogEngine() : nullptr);
    auto o = run(registryItem("registry", {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon"}));
    EXPECT_EQ(o.status, "ok") << catalog;
    std::string line = *encodeObservation(o);
    for (const auto& c : corpus) {
      const bj::value& got = values(o).at(c.name);
      if (c.secrets.empty()) {
        EXPECT_EQ(got, c.clear) << c.name << (catalog ? " (catalog)" : "");
        continue;
      }
      for (const auto& secret : c.secrets)
        EXPECT_EQ(line.find(secret), std::string::npos) << c.name << (catalog ? " (catalog)" : "");
      // For a list only the first text is checked for a placeholder; the search of the line above
      // has covered the secrets of all its texts.
      const bj::string& shown = got.is_array() ? got.as_array().at(0).as_string() : got.as_string();
      // Searched for anywhere in the text, not just at its start, because part of a connection
      // string or URL may stay around the placeholder.
      EXPECT_NE(std::string_view(shown).find("***KYV:m"), std::string_view::npos)
          << c.name << " = " << shown << (catalog ? " (catalog)" : "");
    }
    EXPECT_EQ(line.find(base::base64Std(b1)), std::string::npos);
  }
}

}  // namespace
}  // namespace halvarine::agent
