// The signed mask-rules catalog: its record, its checks, its installation from the centre, the
// copy kept on disk and what a start makes of that copy.
// g++ 12 reports a boost::optional inside Beast's HTTP parser as maybe uninitialized once this
// file's inlining reaches it; the parser sets it before use.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "internal/agent/plan/maskrules.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/link/enrolled_testutil.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/envelope.h"
#include "internal/agent/link/profilesig.h"
#include "internal/agent/link/register.h"
#include "internal/agent/plan/agentplans.h"
#include "internal/agent/plan/centreagent_testutil.h"
#include "internal/agent/plan/grants.h"
#include "internal/base/testing/testutil.h"
#include "internal/c05/c05.h"
#include "internal/c05/edkey_testutil.h"
#include "internal/devkey/devkey.h"
#include "internal/enroll/centre_testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using halvarine::testutil::edKey;

const std::string kCatalog = R"({"schema": "kyv.mask-rules.v1", "version": 3, "words": ["frobnicator"]})";

grant::packKey entry(const edKey& k, std::string publisher) {
  return {ed25519KeyID(k.raw()), std::move(publisher), k.pub()};
}

catalogWire signedBy(const edKey& k, std::string catalog = kCatalog) {
  catalogWire w;
  w.catalog = std::move(catalog);
  w.signature.alg = "Ed25519";
  w.signature.key_id = ed25519KeyID(k.raw());
  // A catalog that is no JSON has no signing input: its bytes are signed as they are.
  auto input = c05::DocumentInput(c05::kTagMaskRules, w.catalog);
  w.signature.value = k.sign(input ? *input : w.catalog);
  return w;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CatalogRecord, KeepsTheCatalogBytesAndReadsOnlyTheFirstValue) {
  struct tc {
    const char* name;
    std::string text;
    std::string catalog;  // expected raw bytes
    std::string keyID;
    bool ok;
  };
  const std::string spaced = "{ \"schema\" : \"kyv.mask-rules.v1\",\n  \"version\": 2 }";
  std::vector<tc> cases = {
      {"as served", R"({"catalog":)" + spaced + R"(,"signature":{"alg":"Ed25519","key_id":"k1","value":"c2ln"}})",
       spaced, "k1", true},
      {"unknown members ignored",
       R"({"extra":[1,{"a":"}"}],"catalog":{"x":"{"},"signature":{"key_id":"k2","more":true}})", R"({"x":"{"})", "k2",
       true},
      {"trailing text after the first value", R"({"catalog":{},"signature":{"key_id":"k3"}} trailing)", "{}", "k3",
       true},
      {"no catalog", R"({"signature":{"key_id":"k4"}})", "", "k4", true},
      {"catalog null", R"({"catalog":null})", "", "", true},
      {"not JSON", "catalog", "", "", false},
      {"not an object", "[1,2]", "", "", false},
      {"cut short", R"({"catalog":{"schema":)", "", "", false},
      {"signature of the wrong type", R"({"catalog":{},"signature":{"key_id":7}})", "", "", false},
  };
  for (const auto& c : cases) {
    auto w = decodeCatalogWire(c.text);
    ASSERT_EQ(w.has_value(), c.ok) << c.name << (w ? "" : ": " + w.error().text());
    if (!c.ok) continue;
    EXPECT_EQ(w->catalog, c.catalog) << c.name;
    EXPECT_EQ(w->signature.key_id, c.keyID) << c.name;
    // Written out and read back, the catalog keeps its bytes (and so its digest).
    auto again = decodeCatalogWire(encodeCatalogWire(*w));
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->catalog, w->catalog) << c.name;
    EXPECT_EQ(again->signature.key_id, w->signature.key_id) << c.name;
  }
}

TEST(CatalogChecks, FirstFailedCheckNamesItself) {
  edKey kyv, acme, stranger;
  grant::keyLookup keys = grant::keyChain({entry(kyv, "kyv"), entry(acme, "acme")});
  const maskRulesRef ref{3, catalogDigest(kCatalog)};

  catalogWire flipped = signedBy(kyv);
  flipped.signature.value = signedBy(kyv, R"({"schema": "kyv.mask-rules.v1", "version": 4})").signature.value;
  catalogWire cut = signedBy(kyv);
  cut.signature.value = cut.signature.value.substr(4);
  const std::string unknownWord = R"({"schema": "kyv.mask-rules.v1", "version": 3, "secret_words": ["x"]})";
  const std::string badSchema = R"({"schema": "kyv.mask-rules.v2", "version": 3})";

  struct tc {
    const char* name;
    catalogWire w;
    maskRulesRef ref;
    grant::keyLookup keys;
    std::string err;  // empty: accepted; ending in "*": a prefix ("*" alone: any error)
  };
  std::vector<tc> cases = {
      {"good", signedBy(kyv), ref, keys, ""},
      {"digest of other bytes",
       signedBy(kyv),
       {3, catalogDigest(kCatalog + " ")},
       keys,
       "catalog digest does not match the plan"},
      {"digest in upper case", signedBy(kyv), {3, upper(ref.sha256)}, keys, "catalog digest does not match the plan"},
      {"unknown key", signedBy(stranger), ref, keys,
       "catalog key " + ed25519KeyID(stranger.raw()) + " not trusted by the profile"},
      {"key of another publisher", signedBy(acme), ref, keys, "catalog not signed by the KYV publisher"},
      {"key listed twice, the later entry for another publisher", signedBy(kyv), ref,
       grant::keyChain({entry(kyv, "kyv"), entry(kyv, "acme")}), "catalog not signed by the KYV publisher"},
      {"key listed twice, the later entry for kyv", signedBy(kyv), ref,
       grant::keyChain({entry(kyv, "acme"), entry(kyv, "kyv")}), ""},
      {"signature over other bytes", flipped, ref, keys, "catalog signature does not verify"},
      {"signature cut short", cut, ref, keys, "catalog signature does not verify"},
      // Its signing input cannot be built: refused before the catalog is read.
      {"catalog not JSON", signedBy(kyv, "{"), {3, catalogDigest("{")}, keys, "*"},
      {"catalog refuses an unknown member",
       signedBy(kyv, unknownWord),
       {3, catalogDigest(unknownWord)},
       keys,
       "mask catalog: *"},
      {"catalog of another schema", signedBy(kyv, badSchema), {3, catalogDigest(badSchema)}, keys, "mask catalog: *"},
      {"catalog version differs from the plan's",
       signedBy(kyv),
       {4, ref.sha256},
       keys,
       "catalog version 3 does not match the plan 4"},
  };
  for (auto& c : cases) {
    auto cat = verifyCatalog(c.w, c.ref, c.keys);
    if (c.err.empty()) {
      ASSERT_TRUE(cat) << c.name << ": " << cat.error().text();
      EXPECT_EQ(cat->version, 3) << c.name;
      EXPECT_EQ(cat->words, std::vector<std::string>{"frobnicator"}) << c.name;
      continue;
    }
    ASSERT_FALSE(cat) << c.name;
    if (c.err.back() == '*')
      EXPECT_TRUE(cat.error().text().starts_with(c.err.substr(0, c.err.size() - 1)))
          << c.name << ": " << cat.error().text();
    else
      EXPECT_EQ(cat.error().text(), c.err) << c.name;
  }
}

// An agent built over a data folder; what a start restores from the copy on disk.
class CachedCatalogTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"maskrules-cache"};
  fs::path data_ = tmp_.path() / "data";
  base::fakeClock clk_;
  base::logger log_{clk_};
  std::shared_ptr<base::captureSink> sink_ = std::make_shared<base::captureSink>();

  void SetUp() override { log_.addSink(sink_); }

  void putCache(const std::string& text) {
    fs::create_directories(data_ / "mask-rules");
    std::ofstream(data_ / "mask-rules" / "catalog.json", std::ios::binary) << text;
  }
  std::unique_ptr<Agent> start() {
    auto a = New(log_, data_.string(), "0.1.0", Agent::Options{&clk_, {}, {}});
    EXPECT_TRUE(a) << a.error().text();
    return a ? std::move(*a) : nullptr;
  }
};

TEST_F(CachedCatalogTest, StartRestoresAUsableCopyAndSaysWhyNotOtherwise) {
  edKey kyv;
  const std::string good = encodeCatalogWire(signedBy(kyv));
  catalogWire forged = signedBy(kyv);
  forged.signature.value = "AAAA";
  struct tc {
    const char* name;
    std::optional<std::string> file;
    std::string rules;   // the engine's rules after the start
    std::string logged;  // the one catalog line logged, or empty for none
  };
  std::vector<tc> cases = {
      {"no copy", std::nullopt, "none", ""},
      {"a copy that is not JSON", "not json {", "none", ""},
      {"a copy whose catalog does not parse",
       encodeCatalogWire(signedBy(kyv, R"({"schema": "kyv.mask-rules.v1", "version": 0})")), "none",
       "cached mask catalog unusable"},
      {"a copy without catalog", R"({"signature":{}})", "none", "cached mask catalog unusable"},
      {"a good copy", good, "kyv-mask-rules@3", "mask catalog restored from cache"},
      // The copy is the agent's own, under its data folder's protection: not checked again.
      {"a copy whose signature no longer verifies", encodeCatalogWire(forged), "kyv-mask-rules@3",
       "mask catalog restored from cache"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data_);
    sink_->clear();
    if (c.file) putCache(*c.file);
    auto a = start();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->msk.load()->RulesVersion(), c.rules) << c.name;
    auto lines = sink_->grep("mask catalog");
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << c.name << ": " << lines[0];
    }
    if (c.rules != "none") {
      EXPECT_NE(lines[0].find("version=3"), std::string::npos) << lines[0];
    }
  }
}

TEST_F(CachedCatalogTest, RestoredCopyNeedsNoFetchForTheDigestOfItsBytes) {
  edKey kyv;
  // Served with other white space than a canonical form: the digest is of the bytes stored.
  const std::string text = "{\"schema\":\"kyv.mask-rules.v1\",  \"version\":3}";
  putCache(encodeCatalogWire(signedBy(kyv, text)));
  auto a = start();
  ASSERT_TRUE(a);
  auto* plans = dynamic_cast<agentPlans*>(a->plans.get());
  ASSERT_NE(plans, nullptr);
  auto engine = a->msk.load();
  base::context ctx = base::context::background(clk_);
  // This agent knows no centre: any fetch would fail, so success means none was tried.
  EXPECT_TRUE(plans->applyCatalog(ctx, {3, catalogDigest(text)}, {}));
  EXPECT_EQ(a->msk.load(), engine);
  // The same version under a digest of other bytes is fetched anew.
  auto other = plans->applyCatalog(ctx, {3, catalogDigest(kCatalog)}, {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "no centre address");
  EXPECT_EQ(a->msk.load(), engine);
}

// An enrolled, registered agent against the test centre, which serves the catalogs.
class CatalogIntakeTest : public ::testing::Test, protected testutil::centreAgent {
 protected:
  CatalogIntakeTest() : centreAgent("maskrules-intake") {}
  halvarine::testutil::testCentre c;
  grant::keyLookup keys;

  void SetUp() override {
    ASSERT_TRUE(start(c));
    bj::value pk = c.ctl("pack_keys", {{"publishers", {"kyv"}}});
    ASSERT_TRUE(pk.is_array()) << c.lastError;
    std::vector<grant::packKey> entries;
    for (const auto& e : pk.as_array()) {
      const auto& o = e.as_object();
      entries.push_back({std::string(o.at("key_id").as_string()), std::string(o.at("publisher").as_string()),
                         std::string(o.at("public_key").as_string())});
    }
    keys = grant::keyChain(entries);
  }
  // The agent goes before the centre it speaks to.
  void TearDown() override { a.reset(); }
  // Served by the centre, signed by its "kyv" pack key; answers the digest.
  std::string serve(const std::string& catalogText) {
    bj::value sha = c.ctl("add_mask_rules", {{"catalog_text", catalogText}});
    EXPECT_TRUE(sha.is_string()) << c.lastError;
    return sha.is_string() ? std::string(sha.as_string()) : "";
  }
  size_t fetches() { return c.record("mask_rules_fetch").size(); }
  std::string cacheFile() {
    std::ifstream in(fs::path(data) / "mask-rules" / "catalog.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(CatalogIntakeTest, InstallsOnceKeepsACopyAndLeavesTheEngineOnEveryFailure) {
  const std::string v1 = R"({"schema":"kyv.mask-rules.v1","version":1,"words":["frobnicator"]})";
  const std::string v1b = R"({"schema":"kyv.mask-rules.v1","version":1,"words":["frobnicator","quuxword"]})";
  const std::string unparsable = R"({"schema":"kyv.mask-rules.v1","version":2,"words":["Not Normal"]})";
  const std::string sha1 = serve(v1), sha1b = serve(v1b), shaBad = serve(unparsable);
  ASSERT_FALSE(sha1.empty() || sha1b.empty() || shaBad.empty());
  // A plan to be had at the centre's plan path, which a digest must never reach.
  ASSERT_FALSE(c.ctl("set_plan", {{"plan", {{"schema", "kyv.sensor-plan.v2"}, {"version", 1}, {"items", bj::array{}}}},
                                  {"notify", false}})
                   .is_null())
      << c.lastError;

  struct tc {
    const char* name;
    maskRulesRef ref;
    std::string err;        // empty: installed (or in force already)
    size_t fetched;         // requests this step makes
    std::string rules;      // the engine's rules afterwards
    std::string cachedSHA;  // digest of the catalog the copy on disk holds afterwards ("" none)
  };
  std::vector<tc> steps = {
      {"unknown digest", {1, std::string(64, '0')}, "HTTP 404", 1, "none", ""},
      // Asked for as one path segment: neither the plan nor any other path of the centre answers.
      {"digest naming another path", {1, "../plan"}, "HTTP 404", 1, "none", ""},
      {"digest adding a query", {1, "x?y=1"}, "HTTP 404", 1, "none", ""},
      {"first catalog", {1, sha1}, "", 1, "kyv-mask-rules@1", sha1},
      {"the same again", {1, sha1}, "", 0, "kyv-mask-rules@1", sha1},
      {"same version, other bytes", {1, sha1b}, "", 1, "kyv-mask-rules@1", sha1b},
      {"catalog that does not parse", {2, shaBad}, "mask catalog: *", 1, "kyv-mask-rules@1", sha1b},
      {"version other than the catalog's",
       {5, sha1},
       "catalog version 1 does not match the plan 5",
       1,
       "kyv-mask-rules@1",
       sha1b},
  };
  for (const auto& s : steps) {
    size_t before = fetches();
    auto engine = a->msk.load();
    auto st = plans->applyCatalog(ctx, s.ref, keys);
    if (s.err.empty()) {
      EXPECT_TRUE(st) << s.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << s.name;
      if (s.err.back() == '*')
        EXPECT_TRUE(st.error().text().starts_with(s.err.substr(0, s.err.size() - 1)))
            << s.name << ": " << st.error().text();
      else
        EXPECT_EQ(st.error().text(), s.err) << s.name;
      EXPECT_EQ(a->msk.load(), engine) << s.name << ": a failure leaves the engine in force";
    }
    EXPECT_EQ(fetches() - before, size_t(s.fetched)) << s.name;
    // What the centre was asked for is the digest as the plan wrote it, whatever its text.
    if (auto asked = c.record("mask_rules_fetch"); s.fetched > 0 && !asked.empty()) {
      EXPECT_EQ(asked.back().at("sha"), bj::value(s.ref.sha256)) << s.name;
    }
    EXPECT_EQ(a->msk.load()->RulesVersion(), s.rules) << s.name;
    auto cached = decodeCatalogWire(cacheFile());
    EXPECT_EQ(cached ? catalogDigest(cached->catalog) : "", s.cachedSHA) << s.name;
  }
  // The copy is private to the agent.
  auto perms = fs::status(fs::path(data) / "mask-rules" / "catalog.json").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(data) / "mask-rules").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(cap->grep("mask catalog applied").size(), 2u);
  EXPECT_NE(cap->grep("mask catalog applied")[0].find("rules=kyv-mask-rules@1"), std::string::npos);

  // A reuse key delivered afterwards keeps the catalog in the engine, and the next start restores it.
  ASSERT_TRUE(a->chan.env);
  a->chan.env->setReuseKey(std::make_shared<const mask::ReuseKey>(std::string(32, 'r'), 6));
  EXPECT_EQ(a->msk.load()->RulesVersion(), "kyv-mask-rules@1");
  EXPECT_EQ(a->msk.load()->ReuseKeyVersion(), 6);
  a.reset();
  cap->clear();
  auto again = New(log, data, "1.0.0", Agent::Options{&clock, {}, {}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->msk.load()->RulesVersion(), "kyv-mask-rules@1");
  EXPECT_EQ(cap->grep("mask catalog restored from cache").size(), 1u);
  a = std::move(*again);
}

// A catalog fetch that hangs holds no lock a reuse key needs: the key, which the channel's reader
// takes in line, is built into the engine at once, and the catalog after it.
TEST_F(CatalogIntakeTest, AFetchThatHangsHoldsUpNoReuseKey) {
  const std::string sha = serve(R"({"schema":"kyv.mask-rules.v1","version":4,"words":["frobnicator"]})");
  ASSERT_FALSE(sha.empty());
  ASSERT_FALSE(c.ctl("hang", {{"path_prefix", "/agent/v1/mask-rules/"}, {"times", 1}}).is_null()) << c.lastError;
  auto [hung, endFetch] = base::context::withCancel(ctx);
  std::thread intake([&, hung = hung] { (void)plans->applyCatalog(hung, {4, sha}, keys); });
  ASSERT_TRUE(testutil::until([&] { return !c.record("fault_answer").empty(); }));
  std::atomic<bool> installed{false};
  std::thread reader([&] {
    a->chan.env->setReuseKey(std::make_shared<const mask::ReuseKey>(std::string(32, 'r'), 7));
    installed = true;
  });
  EXPECT_TRUE(testutil::until([&] { return installed.load(); }));
  EXPECT_EQ(a->msk.load()->ReuseKeyVersion(), 7);
  // The next intake, after the hung one gave up, installs the catalog beside the key.
  endFetch();
  reader.join();
  intake.join();
  ASSERT_TRUE(plans->applyCatalog(ctx, {4, sha}, keys));
  EXPECT_EQ(a->msk.load()->RulesVersion(), "kyv-mask-rules@4");
  EXPECT_EQ(a->msk.load()->ReuseKeyVersion(), 7);
}

}  // namespace
}  // namespace halvarine::agent
