/*
 * Signs grant documents with keys made inside the test and checks what the grant module accepts,
 * keeps and allows. grantDoc builds a document, signGrant signs it, and entry with keyChain turns
 * the same keys into the lookup that Verify and buildSet take. The later tests ask a built Set
 * about items, queries, tasks and raw fetches, then cover root paths and the quota book, which
 * need no signature. Times are passed in as fixed instants, so no test waits for a clock.
 */
#include "internal/grant/grant.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/c05/edkey_testutil.h"
#include "internal/grant/quota.h"

namespace halvarine::grant {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testutil::edKey;

// The id is taken over the prefix followed by the raw key, not over the raw key alone. keyChain
// drops an entry whose id does not match its key, so this has to agree with the module's own
// derivation.
std::string keyID(const edKey& k) {
  static constexpr unsigned char prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  return c05::KeyID(std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) + k.raw());
}

packKey entry(const edKey& k, std::string publisher) { return {keyID(k), std::move(publisher), k.pub()}; }

// The document with its signature by k (under the key id given, the key's own by default).
std::string signGrant(bj::object doc, const edKey& k, std::string kid = "") {
  // Dropping an old signature first keeps it out of the signed input, so a document that was
  // signed before can be signed again.
  doc.erase("signature");
  auto input = c05::DocumentInput(c05::kTagPublisherGrant, bj::serialize(doc));
  // Passing kid lets a test claim one key's id while signing with another key.
  doc["signature"] = {{"alg", "Ed25519"}, {"key_id", kid.empty() ? keyID(k) : kid}, {"value", k.sign(*input)}};
  return bj::serialize(doc);
}

// Boost.JSON turns a braced list into an object when each element is a pair led by a string, and
// into an array otherwise; that is why osquery_tables becomes an object and roots an array. The
// unknown member makes each use of this document also check that decoding ignores it. "Username"
// has a capital on purpose: a query for username must still match it.
bj::object grantDoc(std::string publisher, int64_t version) {
  return {{"schema", "kyv.publisher-grant.v1"},
          {"publisher", publisher},
          {"version", version},
          {"source_kinds", {"file", "osquery", "probe"}},
          {"watch_kinds", {"file_meta", "osquery", "probe"}},
          {"probes", {"os_release"}},
          {"osquery_tables", {{"processes", "*"}, {"users", {"uid", "Username"}}}},
          {"roots", {"C:\\Data"}},
          {"tasks", {"read", "fetch_file"}},
          {"raw_fetch", true},
          {"quota", {{"reads_per_min", 2}, {"max_file_bytes", 1000}}},
          {"unknown_member", 1}};
}

TEST(Verify, SignatureKeysAndDecoding) {
  edKey kyv, acme, stranger;
  keyLookup keys = keyChain({entry(kyv, "kyv"), entry(acme, "acme")});
  std::string good = signGrant(grantDoc("kyv", 3), kyv);

  // Reordered and re-spaced after signing: the signed input is canonical JSON.
  auto parsed = bj::parse(good).as_object();
  bj::object reordered;
  // Walking from the end reverses the top-level members; the nested objects keep their order.
  for (auto it = parsed.end(); it != parsed.begin();) {
    --it;
    reordered[it->key()] = it->value();
  }
  std::string respaced = "  " + bj::serialize(reordered) + "\n";

  // These variants are signed after the change, so the signature holds and the refusal has to come
  // from the check that each one aims at.
  bj::object noSchema = grantDoc("kyv", 1);
  noSchema["schema"] = "kyv.publisher-grant.v2";
  bj::object noPublisher = grantDoc("", 1);
  bj::object probesText = grantDoc("kyv", 1);
  probesText["probes"] = "all";
  bj::object probesNumber = grantDoc("kyv", 1);
  probesNumber["probes"] = 5;
  bj::object tablesText = grantDoc("kyv", 1);
  tablesText["osquery_tables"] = "anything";
  // Here the old signature stays while raw_fetch turns from true to false, so the signed content
  // no longer matches.
  bj::object tampered = bj::parse(good).as_object();
  tampered["raw_fetch"] = false;

  struct testCase {
    std::string name, doc, err;  // err "?": any text of the JSON reader
  };
  // The case signed under a trusted id passes the key lookup and the publisher comparison, so only
  // the signature check can catch it. The two cases before it stop earlier, at the lookup and at
  // the comparison.
  std::vector<testCase> cases = {
      {"good", good, ""},
      {"reordered", respaced, ""},
      {"osquery_tables as text", signGrant(tablesText, kyv), ""},
      {"other schema", signGrant(noSchema, kyv), "grant: unexpected schema \"kyv.publisher-grant.v2\""},
      {"empty publisher", signGrant(noPublisher, kyv), "grant: empty publisher"},
      {"untrusted key", signGrant(grantDoc("kyv", 1), stranger),
       "grant: key " + keyID(stranger) + " not trusted by the profile"},
      {"key of another publisher", signGrant(grantDoc("kyv", 1), acme),
       "grant: key publisher \"acme\" does not match grant publisher \"kyv\""},
      {"signed by another key under a trusted id", signGrant(grantDoc("kyv", 1), stranger, keyID(kyv)),
       "grant: signature does not verify"},
      {"changed after signing", bj::serialize(tampered), "grant: signature does not verify"},
      {"probes as another text", signGrant(probesText, kyv), "grant: a string list must be \"*\", got \"all\""},
      {"probes as a number", signGrant(probesNumber, kyv), "?"},
      {"not JSON", "{", "?"},
  };
  for (const auto& c : cases) {
    auto g = Verify(c.doc, keys);
    if (c.err == "?") {  // refused with the JSON reader's own text
      EXPECT_FALSE(g) << c.name;
      continue;
    }
    if (c.err.empty()) {
      ASSERT_TRUE(g) << c.name << ": " << g.error().text();
    } else {
      ASSERT_FALSE(g) << c.name;
      EXPECT_EQ(g.error().text(), c.err) << c.name;
    }
  }

  auto g = Verify(good, keys);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->version, 3);
  EXPECT_TRUE(g->raw_fetch);
  EXPECT_EQ(g->quota.reads_per_min, 2);
  EXPECT_TRUE(g->probes.allows("os_release"));
  EXPECT_FALSE(g->probes.allows("other"));
  // The document gave an object, so named stays false and the tables are listed; the text form,
  // checked last, sets named instead.
  EXPECT_FALSE(g->osquery_tables.named);
  EXPECT_TRUE(g->osquery_tables.byTable.at("processes").star);
  EXPECT_TRUE(Verify(signGrant(tablesText, kyv), keys)->osquery_tables.named);
}

TEST(KeyChain, OnlyUsableEntriesAndTheLastOfAnID) {
  edKey a, b;
  // The key is a's but the id is b's. Both are well formed, so only recomputing the id from the
  // key shows the mismatch.
  packKey wrongID = entry(a, "kyv");
  wrongID.key_id = keyID(b);
  // The id is a real one, but the key decodes to 5 bytes instead of 32.
  packKey shortKey = {keyID(a), "kyv", base::base64Std("short")};
  // Base64 of 32 bytes is 44 characters with one "=" at the end; without it the entry must be
  // dropped, not repaired.
  packKey unpadded = entry(a, "kyv");
  while (!unpadded.public_key.empty() && unpadded.public_key.back() == '=') unpadded.public_key.pop_back();
  EXPECT_TRUE(keyChain({wrongID, shortKey, unpadded}).pub.empty());

  // Listed twice: the later entry's publisher holds.
  keyLookup twice = keyChain({entry(a, "kyv"), entry(a, "acme")});
  ASSERT_EQ(twice.pub.size(), 1u);
  EXPECT_EQ(twice.publisher.at(keyID(a)), "acme");
  EXPECT_EQ(twice.pub.at(keyID(a)), a.raw());
}

TEST(BuildSet, HighestVersionAndFirstOfEqualOnes) {
  edKey kyv, acme;
  keyLookup keys = keyChain({entry(kyv, "kyv"), entry(acme, "acme")});
  // The marker becomes the only task of the grant, so TaskAllowed can tell which of two grants
  // with equal versions was kept.
  auto v = [&](int64_t version, std::string marker) {
    bj::object d = grantDoc("kyv", version);
    d["tasks"] = {marker};
    return signGrant(d, kyv);
  };
  // Both orders must give version 5, so the choice cannot depend on which document comes first.
  for (const auto& docs :
       {std::vector<std::string>{v(3, "a"), v(5, "b")}, std::vector<std::string>{v(5, "b"), v(3, "a")}}) {
    Set s = buildSet(keys, docs);
    EXPECT_EQ(s.find("kyv")->version, 5);
  }
  std::vector<refusal> refused;
  // Index 0 is kept and index 2 loses to it as a later equal version. Index 3 has the highest
  // version, 9, but its key belongs to acme, so it must be refused before versions are compared.
  Set s = buildSet(keys, {v(4, "first"), "not json", v(4, "second"), signGrant(grantDoc("kyv", 9), acme)}, &refused);
  EXPECT_TRUE(s.TaskAllowed("kyv", "first"));
  EXPECT_FALSE(s.TaskAllowed("kyv", "second"));
  // A grant that verifies but loses on version is not a refusal, so only indexes 1 and 3 are
  // reported.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].index, 1u);
  EXPECT_EQ(refused[1].index, 3u);
  EXPECT_EQ(refused[1].err.text(), "grant: key publisher \"acme\" does not match grant publisher \"kyv\"");

  // kyv is passed first but acme must come first in the fingerprint. The expected digests come
  // from c05::KeyID applied to the signature text.
  std::string kyv2 = signGrant(grantDoc("kyv", 2), kyv), acme10 = signGrant(grantDoc("acme", 10), acme);
  Set two = buildSet(keys, {kyv2, acme10});
  EXPECT_EQ(grantFingerprint(two), "acme@10#" + c05::KeyID(Parse(acme10)->signature.value) + ",kyv@2#" +
                                       c05::KeyID(Parse(kyv2)->signature.value));
  EXPECT_EQ(grantFingerprint(Set()), "");
  // Signed again under the same version with narrower roots: another grant, another fingerprint.
  bj::object narrower = grantDoc("kyv", 2);
  narrower["roots"] = {"C:\\Data\\Only"};
  Set resigned = buildSet(keys, {signGrant(narrower, kyv), acme10});
  EXPECT_NE(grantFingerprint(resigned), grantFingerprint(two));
}

TEST(SetChecks, ItemsQueriesTasksAndRawFetch) {
  edKey kyv;
  keyLookup keys = keyChain({entry(kyv, "kyv")});
  // The second set has stars where the first has lists, and no raw fetch where the first allows
  // it, so each rule is seen from both sides.
  bj::object open = grantDoc("kyv", 1);
  open["osquery_tables"] = "*";
  open["probes"] = "*";
  open["raw_fetch"] = false;
  Set s = buildSet(keys, {signGrant(grantDoc("kyv", 1), kyv)});
  Set free = buildSet(keys, {signGrant(open, kyv)});

  struct itemCase {
    std::string publisher, kind, source, probe, want;
  };
  // An item needs both its kind among watch_kinds and its source kind among source_kinds:
  // file_meta with source registry fails on the source alone. The File_meta case shows that kinds
  // are compared with letter case.
  for (const auto& c : std::vector<itemCase>{
           {"kyv", "file_meta", "file", "", ""},
           {"kyv", "osquery", "", "", ""},
           {"acme", "file_meta", "file", "", "grant_invalid"},
           {"kyv", "registry", "registry", "", "permission_boundary"},
           {"kyv", "file_meta", "registry", "", "permission_boundary"},
           {"kyv", "probe", "probe", "os_release", ""},
           {"kyv", "probe", "probe", "other", "permission_boundary"},
           {"kyv", "File_meta", "file", "", "permission_boundary"},
       }) {
    EXPECT_EQ(s.CheckItem(c.publisher, c.kind, c.source, c.probe), c.want) << c.kind << "/" << c.source;
  }
  EXPECT_EQ(free.CheckItem("kyv", "probe", "probe", "anything"), "");

  struct queryCase {
    const Set* set;
    std::string publisher, query, code, detail;
  };
  // The query itself is judged before the grant: acme has no grant, yet readfile gives
  // invalid_value, and only the acceptable "select 1" gets as far as grant_invalid. Columns
  // outside the grant are reported in sorted order, so shell, gid comes back as users.gid,
  // users.shell. A star on users is refused because it would read more than the two listed
  // columns.
  for (const auto& c : std::vector<queryCase>{
           {&s, "kyv", "select pid, name from processes", "", ""},
           {&s, "kyv", "select uid, username from users", "", ""},
           {&s, "kyv", "select * from users", "permission_boundary", "query reads users.* outside the grant of kyv"},
           {&s, "kyv", "select shell, gid from users", "permission_boundary",
            "query reads users.gid, users.shell outside the grant of kyv"},
           {&s, "kyv", "select * from processes join mounts", "permission_boundary",
            "query reads table mounts outside the grant of kyv"},
           {&s, "kyv", "select uid from users where uid in processes", "invalid_value",
            "query: a parenthesised table list or IN <table> cannot be used with a table whose columns are limited"},
           {&s, "kyv", "delete from users", "invalid_value", "query: a query must begin with SELECT or WITH"},
           {&s, "acme", "select readfile('x')", "invalid_value", "query: function readfile is not allowed"},
           {&s, "acme", "select 1", "grant_invalid", "no verified grant for acme"},
           {&free, "kyv", "select * from users join mounts", "", ""},
       }) {
    auto [code, detail] = c.set->CheckQuery(c.publisher, c.query);
    EXPECT_EQ(code, c.code) << c.query;
    EXPECT_EQ(detail, c.detail) << c.query;
  }

  EXPECT_TRUE(s.TaskAllowed("kyv", "fetch_file"));
  EXPECT_FALSE(s.TaskAllowed("kyv", "Fetch_file"));
  EXPECT_FALSE(s.TaskAllowed("acme", "read"));
  EXPECT_TRUE(s.RawFetchAllowed("kyv"));
  // This publisher has a grant that says no, while acme below has no grant at all; both must
  // answer false.
  EXPECT_FALSE(free.RawFetchAllowed("kyv"));
  EXPECT_FALSE(s.RawFetchAllowed("acme"));
}

TEST(Roots, UnderRootByteForByte) {
  struct testCase {
    std::string root, path;
    bool within;
  };
  // Paths are cleaned before they are compared: C:/Data/sub/../x becomes C:\Data\x and is inside,
  // while C:\Data\..\Other becomes C:\Other and is outside. A shared beginning is not enough, as
  // DataX and shared show; the match has to end at a separator. Roots that already end in a
  // separator, such as C:\, must work too.
  for (const auto& c : std::vector<testCase>{
           {"C:\\Data", "C:\\Data", true},
           {"C:\\Data", "C:\\Data\\x", true},
           {"C:\\Data", "C:/Data/sub/../x", true},
           {"C:\\Data\\", "C:\\Data\\x", true},
           {"C:\\Data", "C:\\DataX", false},
           {"C:\\Data", "c:\\data\\x", false},
           {"C:\\Data", "C:\\Data\\..\\Other", false},
           {"C:\\", "C:\\anything\\below", true},
           {"C:\\", "D:\\x", false},
           {"\\", "\\x", true},
           {"\\", "C:\\x", false},
           {"\\\\srv\\share", "\\\\srv\\share\\dir\\f", true},
           {"\\\\srv\\share", "\\\\srv\\shared", false},
       }) {
    EXPECT_EQ(underRoot(c.path, c.root), c.within) << c.root << " / " << c.path;
  }
  Grant none;
  EXPECT_TRUE(none.WithinRoots("Z:\\anything"));
  Grant two;
  two.roots = {"C:\\Data", "D:\\Logs"};
  EXPECT_TRUE(two.WithinRoots("D:\\Logs\\a.log"));
  EXPECT_FALSE(two.WithinRoots("E:\\Logs\\a.log"));
}

TEST(Quota, ReadsPerMinuteAndBytesPerDay) {
  Grant g;
  g.publisher = "kyv";
  g.quota.reads_per_min = 2;
  quotaBook book;
  auto use = book.of(&g);
  base::Time t0 = base::fromUnix(1'700'000'020);  // 40 s into a minute
  // The limit is 2. The takes at seconds 40 and 50 are counted, the one at second 59 is refused,
  // and 20 s after t0 a new minute starts from zero.
  EXPECT_EQ(take(use, t0), std::nullopt);
  EXPECT_EQ(take(use, t0 + 10s), std::nullopt);
  EXPECT_EQ(take(use, t0 + 19s), "reads_per_min");
  EXPECT_EQ(take(use, t0 + 20s), std::nullopt);  // the next minute

  // The use holds its own copy of the quota, so these edits reach it only through the next
  // book.of. Clearing the quota first also lifts the limit on reads.
  g.quota = {};
  g.quota.bytes_per_day = 1000;
  EXPECT_EQ(book.of(&g), use);                     // the same use, its quota refreshed, its counts kept
  base::Time day = base::fromUnix(1'700'006'400);  // 2023-11-15T00:00:00Z
  // The charge of 1500 goes through although the quota is 1000; the refusal comes with the next
  // take, since 1500 >= 1000, and lasts until the UTC date changes.
  charge(use, 1500, day + 1h);
  EXPECT_EQ(take(use, day + 2h), "bytes_per_day");
  EXPECT_EQ(take(use, day + 23h + 59min), "bytes_per_day");
  EXPECT_EQ(take(use, day + 24h), std::nullopt);

  // Without a grant there is no use, and the free functions must accept the null pointer.
  EXPECT_EQ(book.of(nullptr), nullptr);
  EXPECT_EQ(take(nullptr, day), std::nullopt);
  charge(nullptr, 10, day);
}

}  // namespace
}  // namespace halvarine::grant
