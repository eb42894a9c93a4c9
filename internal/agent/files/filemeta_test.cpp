/*
 * Runs runFileMeta over a fake host and a mapped drive, and checks the observation and limits it
 * emits. Each test writes files, links or descriptors under the drive, builds an item with itemOf
 * and passes it to run, which expects one new observation and returns a copy of it with its
 * limits. Requests and expected rows use Windows paths from d.win, while links and pipes are made
 * on the same tree through d.host. The host lives for a whole test, so its emitted observations
 * and its log add up over that test's runs.
 */
#include "internal/agent/files/filemeta.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/files/json_testutil.h"

#include "internal/agent/files/filehost_testutil.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testutil::catalogEngine;
using testutil::fakeFileHost;
using testutil::grantsOf;

// A certificate (self-signed, P-256, CN=meta.example, valid from 2026-12-27 for ten years), made
// once with openssl for these tests.
const char* const kCertPem = R"(-----BEGIN CERTIFICATE-----
MIIBmzCCAUKgAwIBAgIUO1Yr4EppexBpHin1LdPSQltvhAcwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMbWV0YS5leGFtcGxlMB4XDTI2MTIyNzExMTk1NVoXDTM2MTIy
NDExMTk1NVowFzEVMBMGA1UEAwwMbWV0YS5leGFtcGxlMFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAEw+VDGgJ3KHx7/R7CktSWms81KH5Jf8wQuoiCf+s1uhhLpwdF
NQrKfYpILMtDMCUnGW1NmHWwgoKBtnLKsI3jLqNsMGowHQYDVR0OBBYEFNB8bZ6N
BM3GtB+o6/PvlvDvNjH+MB8GA1UdIwQYMBaAFNB8bZ6NBM3GtB+o6/PvlvDvNjH+
MA8GA1UdEwEB/wQFMAMBAf8wFwYDVR0RBBAwDoIMbWV0YS5leGFtcGxlMAoGCCqG
SM49BAMCA0cAMEQCIAf1hmWoiecIbPuD/plnQWiRS7pXpJJqI4vXzsxEJUfIAiAV
fjPWWdWxrH98DoYM63ikzKf2HoDYX9SeEOp/L1kTTw==
-----END CERTIFICATE-----
)";

// The tweak runs last, on the finished item and its source, so it can override whatever metaItem
// set. The default, an empty function, is skipped.
planItem itemOf(std::vector<std::string> paths, const std::function<void(planItem&, planSource&)>& tweak = {}) {
  planItem it = testutil::metaItem("meta-1", std::move(paths));
  if (tweak) tweak(it, *it.source);
  return it;
}

// Holds copies, not references into the host, so an earlier result stays usable while later runs
// of the same test add to host.emitted.
struct runResult {
  observationV2 obs;
  std::vector<limitV2> limits;
  // The row of a path; fails the test when there is none.
  const observedFile& row(const std::string& path) const {
    for (const auto& f : obs.files)
      if (f.path == path) return f;
    ADD_FAILURE() << "no row for " << path;
    // ADD_FAILURE does not leave the function, so a reference still has to be returned; the static
    // row outlives the call.
    static const observedFile none;
    return none;
  }
  // Keeps the order in which the run reported the rows, so comparing with this list checks order
  // and duplicates as well as presence.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& f : obs.files) out.push_back(f.path);
    return out;
  }
  // Boost.JSON's at throws when the key is absent, so a test that calls this also demands that the
  // observation carries "missing", even as an empty array.
  bj::array missing() const { return obs.data->as_object().at("missing").as_array(); }
};

// The order of the fields matters: digests and d are both taken from host, and the default grant
// is built from d. That grant admits the whole mapped drive, so only tests about roots or caps
// need to pass another one.
struct FileMetaTest : ::testing::Test {
  fakeFileHost host;
  contentDigests digests{host};
  const platform::testutil::mappedDir& d = host.drive();
  grant::Set grants = grantsOf({d.win()});

  runResult run(const planItem& item) { return run(item, grants); }
  runResult run(const planItem& item, const grant::Set& g) {
    size_t before = host.emitted.size();
    runFileMeta(host, digests, base::context::background(host.clock()), item, g);
    // This has to be EXPECT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(host.emitted.size(), before + 1);
    return {host.emitted.back(), host.limits.back()};
  }
};

// An absent key and a value that is not a string both give "", so comparing with "" also serves as
// a check that there is no such text.
std::string text(const bj::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// A path that names nothing is an answer, not a failure: the run stays "ok" without a reason and
// lists the path, or the pattern as it was written, under "missing". Asking twice for the same
// missing path lists it once.
TEST_F(FileMetaTest, MissingPathsPatternsAndNothingAtAll) {
  struct testCase {
    const char* name;
    std::vector<std::string> paths;
    std::string status, reason;
    std::vector<std::string> missing;
  } cases[] = {
      {"a pattern that matches nothing", {d.win("*.nothing")}, "ok", "", {d.win("*.nothing")}},
      {"a plain path that does not exist", {d.win("gone.txt")}, "ok", "", {d.win("gone.txt")}},
      {"the same missing path twice", {d.win("gone.txt"), d.win("gone.txt")}, "ok", "", {d.win("gone.txt")}},
  };
  for (const auto& c : cases) {
    auto r = run(itemOf(c.paths));
    EXPECT_TRUE(r.obs.files.empty()) << c.name;
    EXPECT_EQ(r.obs.status, c.status) << c.name;
    EXPECT_EQ(r.obs.reasonCode, c.reason) << c.name;
    bj::array want;
    for (const auto& m : c.missing) want.emplace_back(bj::string_view(m));
    EXPECT_EQ(r.missing(), want) << c.name;
    ASSERT_TRUE(r.obs.subject);
    // The subject is the first requested path, even though nothing exists there.
    EXPECT_EQ(r.obs.subject->path, c.paths[0]);
    EXPECT_EQ(r.obs.subject->instanceKey, "web-01");
  }
  // Nothing missing and nothing reported: the only file lies outside the roots.
  d.write("outside.txt", "x");
  // A file refused by the roots gives no row and is not counted as missing. With nothing else
  // requested, the run has nothing to show and ends as an error, with the refusal in its errors.
  auto r = run(itemOf({d.win("outside.txt")}), grantsOf({"C:\\Elsewhere"}));
  EXPECT_TRUE(r.obs.files.empty());
  EXPECT_EQ(r.obs.status, "error");
  EXPECT_EQ(r.obs.reasonCode, "not_found");
  EXPECT_EQ(r.obs.errors, (std::vector<std::string>{d.win("outside.txt") + ": outside the publisher's roots"}));
  // No grant at all admits nothing either.
  EXPECT_EQ(run(itemOf({d.win("outside.txt")}), grant::Set()).obs.reasonCode, "not_found");
  // The log covers every run of this test. Only the two refused runs match; the three table runs
  // also have files=0, but they end with status=ok.
  EXPECT_EQ(host.sink->grep("msg=\"file_meta observation\" item=meta-1 files=0 status=error").size(), 2u);
}

// Requests one path of each kind and compares whole summaries where it can, so an extra key in a
// row fails the test as much as a missing one.
TEST_F(FileMetaTest, FilesLinksAndTheRowsTheyMake) {
  host.setEngine(catalogEngine());
  d.write("app/app.ini", "[a]\nx=1\n");
  d.write("app/sub/x", "x");
  fs::create_symlink(d.host("app/app.ini"), d.host("app/ini-link"));
  fs::create_symlink("gone.txt", d.host("app/dangling"));
  // An ordinary blocking open of a FIFO for reading waits for a writer, and there is none here, so
  // the run must also get past this entry without hanging.
  ASSERT_EQ(mkfifo(d.host("app/pipe").c_str(), 0600), 0);
  // Five requests give four rows: the pattern matches only ini-link, which leads to app.ini again,
  // and "dangling" does not end in "link".
  auto r = run(itemOf(
      {d.win("app\\app.ini"), d.win("app\\*link"), d.win("app\\dangling"), d.win("app\\pipe"), d.win("app\\sub")}));
  EXPECT_EQ(r.obs.status, "ok");
  EXPECT_TRUE(r.missing().empty());
  // The link leads to the file already reported: the first requested name wins.
  EXPECT_EQ(r.paths(), (std::vector<std::string>{d.win("app\\app.ini"), d.win("app\\dangling"), d.win("app\\pipe"),
                                                 d.win("app\\sub")}));
  const auto& ini = r.row(d.win("app\\app.ini"));
  EXPECT_EQ(ini.requestedAs, d.win("app\\app.ini"));
  EXPECT_EQ(ini.status, "ok");
  EXPECT_EQ(ini.fileClass, "normal");
  // "[a]" and "x=1" with a newline each make 4 + 4 = 8 bytes.
  EXPECT_EQ(ini.bytes, 8);
  EXPECT_EQ(ini.metadata->at("size"), 8);
  EXPECT_EQ(text(*ini.metadata, "mtime").size(), 20u);
  EXPECT_FALSE(text(*ini.metadata, "owner").empty());
  EXPECT_TRUE(text(*ini.metadata, "sddl").starts_with("O:"));
  // Works on a copy so that the digest can be checked by its form, "sha256:" (7 characters) and 64
  // hex digits, and then erased; what is left must match exactly.
  bj::object iniSummary = *ini.summary;
  EXPECT_TRUE(text(iniSummary, "digest").starts_with("sha256:"));
  EXPECT_EQ(text(iniSummary, "digest").size(), 7u + 64u);
  iniSummary.erase("digest");
  EXPECT_EQ(iniSummary, (bj::object{{"type", "file"}, {"encrypted", false}, {"compressed", false}}));

  const auto& dangling = r.row(d.win("app\\dangling"));
  // The link leads nowhere, so the row describes the link itself. The target is the text stored in
  // it, still relative, and there are neither attribute flags nor a digest.
  EXPECT_EQ(*dangling.summary, (bj::object{{"type", "symlink"}, {"link_target", "gone.txt"}}));
  // fileMetadata::json leaves out a size of 0, so entries without a size of their own have no
  // "size" key while bytes reads 0.
  EXPECT_FALSE(dangling.metadata->contains("size"));
  EXPECT_TRUE(dangling.metadata->contains("mtime"));
  EXPECT_EQ(dangling.bytes, 0);
  const auto& pipe = r.row(d.win("app\\pipe"));
  EXPECT_EQ(*pipe.summary, (bj::object{{"type", "fifo"}}));
  EXPECT_FALSE(pipe.metadata->contains("size"));
  const auto& dir = r.row(d.win("app\\sub"));
  EXPECT_EQ(dir.summary->at("type"), "dir");
  EXPECT_EQ(dir.bytes, 0);
  EXPECT_FALSE(dir.summary->contains("digest"));

  // Asked for through the link first, the row names the target and keeps the link's own text.
  auto l = run(itemOf({d.win("app\\ini-link")}));
  ASSERT_EQ(l.obs.files.size(), 1u);
  EXPECT_EQ(l.obs.files[0].path, d.win("app\\app.ini"));
  EXPECT_EQ(l.obs.files[0].requestedAs, d.win("app\\ini-link"));
  EXPECT_EQ(l.obs.files[0].summary->at("type"), "file");
  // This link was made with a full path, so its target comes back as a full Windows path, unlike
  // the relative "gone.txt" above.
  EXPECT_EQ(text(*l.obs.files[0].summary, "link_target"), d.win("app\\app.ini"));
}

// Siblings come in byte order, so "B.txt" stands before "a.txt", and a folder's contents follow
// its own row before the next sibling. The junction is met last inside site, but its row bears the
// path it leads to; o.txt is absent because the walk does not go through it.
TEST_F(FileMetaTest, RecursiveWalkOrderExcludesAndLinks) {
  d.write("site/B.txt", "b");
  d.write("site/a.txt", "a");
  d.write("site/cache/c.bin", "c");
  d.write("site/cfg/cache", "a file named like the excluded folder");
  d.write("site/cfg/z.conf", "z");
  d.write("other/o.txt", "o");
  fs::create_symlink(d.host("other"), d.host("site/junction"));
  fs::create_symlink(d.host("site"), d.host("root-link"));
  auto r = run(itemOf({d.win("root-link")}, [](planItem&, planSource& s) {
    s.recursive = true;
    // "cach?" drops the folder site\cache but not the file site\cfg\cache, as excludes apply to
    // folders. The malformed "[bad" neither fails the run nor disturbs the other patterns, and
    // "root-link" does not exclude the requested root itself.
    s.exclude = {"cach?", "[bad", "root-link"};
  }));
  // The root link is followed and reported where it leads; the inner junction is a row of its
  // own, never entered; the excluded folder is neither reported nor entered.
  EXPECT_EQ(r.paths(),
            (std::vector<std::string>{d.win("site"), d.win("site\\B.txt"), d.win("site\\a.txt"), d.win("site\\cfg"),
                                      d.win("site\\cfg\\cache"), d.win("site\\cfg\\z.conf"), d.win("other")}));
  EXPECT_EQ(r.row(d.win("site")).summary->at("type"), "dir");
  // Rows found by the walk keep the path that was asked for, here the link, not the folder it
  // leads to.
  EXPECT_EQ(r.row(d.win("site\\B.txt")).requestedAs, d.win("root-link"));
  // The junction's row is what it leads to, with the junction's stored target.
  EXPECT_EQ(text(*r.row(d.win("other")).summary, "link_target"), d.win("other"));
  EXPECT_EQ(r.obs.status, "ok");
}

// The cap includes its own value: 1'048'576 bytes are digested, one byte more is skipped.
TEST_F(FileMetaTest, DigestCapAndCertificateSummaries) {
  d.write("certs/server.pem", kCertPem);
  d.write("exact.bin", std::string(1'048'576, 'e'));
  d.write("over.bin", std::string(1'048'577, 'o'));
  // The file starts with a valid certificate and is padded with newlines past the cap, so its
  // missing summary is due to size and not to content that fails to parse.
  d.write("over.pem", std::string(kCertPem) + std::string(1'048'577, '\n'));
  // Three outcomes are told apart: a digest, a skipped digest with its reason, and neither when
  // digests are off (0 or below). A cap of 10 leaves the certificate without a summary, while a
  // cap of 0 does not: off is not the same as a very small cap.
  struct testCase {
    const char* name;
    std::optional<int64_t> hashMax;
    std::string file;
    bool digest, skipped, summary;
  } cases[] = {
      {"default cap, a file at it", std::nullopt, "exact.bin", true, false, false},
      {"default cap, a file over it", std::nullopt, "over.bin", false, true, false},
      {"default cap, a certificate over it gets no summary", std::nullopt, "over.pem", false, true, false},
      {"default cap, a certificate", std::nullopt, "certs\\server.pem", true, false, true},
      {"digests off, a certificate still summarised", 0, "certs\\server.pem", false, false, true},
      {"digests off, a big file", 0, "over.bin", false, false, false},
      {"a negative cap turns digests off", -5, "over.bin", false, false, false},
      {"a cap of 10", 10, "certs\\server.pem", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(itemOf({d.win(c.file)}, [&](planItem& it, planSource&) { it.hash_max_bytes = c.hashMax; }));
    ASSERT_EQ(r.obs.files.size(), 1u);
    const auto& s = *r.obs.files[0].summary;
    EXPECT_EQ(s.contains("digest"), c.digest);
    EXPECT_EQ(s.contains("digest_skipped"), c.skipped);
    EXPECT_EQ(text(s, "digest_reason"), c.skipped ? "quota_exceeded" : "");
    EXPECT_EQ(text(s, "kind"), c.summary ? "certificate" : "");
    // A digest skipped for size is noted in the row only; the run itself stays "ok".
    EXPECT_EQ(r.obs.status, "ok");
  }
  // auto copies the summary, which is needed because the result it comes from is a temporary that
  // ends with this statement.
  auto cert = *run(itemOf({d.win("certs\\server.pem")})).obs.files[0].summary;
  EXPECT_EQ(text(cert, "subject"), "CN=meta.example");
  EXPECT_EQ(text(cert, "encoding"), "pem");
  EXPECT_EQ(cert.at("certificates"), 1);
}

TEST_F(FileMetaTest, KeyFilesAndTheFileSystemFlags) {
  host.setEngine(catalogEngine());
  // Needs the openssl command on the machine. The steps are chained, so the first that fails ends
  // the chain with a nonzero status, the only sign of trouble since their error output is dropped.
  ASSERT_EQ(std::system(("cd " + d.host() +
                         " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem 2>/dev/null"
                         " && openssl req -x509 -key key.pem -subj /CN=p12.example -days 30 -out c.pem 2>/dev/null"
                         " && openssl pkcs12 -export -in c.pem -inkey key.pem -passout pass:pw -out bundle.pfx")
                            .c_str()),
            0);
  d.write("plain.txt", "plain");
  ASSERT_TRUE(platform::setStoredAttributes(d.win("plain.txt"),
                                            platform::kFileAttributeEncrypted | platform::kFileAttributeCompressed));
  auto r = run(itemOf({d.win("key.pem"), d.win("bundle.pfx"), d.win("plain.txt")}));
  const auto& key = r.row(d.win("key.pem"));
  // The masking engine summarises a key file: its digest is keyed and the row carries the class.
  EXPECT_EQ(key.fileClass, "summary");
  EXPECT_TRUE(text(*key.summary, "digest").starts_with("hmac:"));
  EXPECT_EQ(text(*key.summary, "kind"), "private_key");
  // The key was generated on P-256, hence 256 bits.
  EXPECT_EQ(key.summary->at("key_bits"), 256);
  // A bundle's summary says it is protected by a password, in place of the file-system flag.
  const auto& p12 = r.row(d.win("bundle.pfx"));
  EXPECT_EQ(text(*p12.summary, "kind"), "pkcs12");
  EXPECT_EQ(p12.summary->at("encrypted"), true);
  // Only "encrypted" is replaced by the bundle's own answer; "compressed" still shows the file's
  // flag, which was not set here.
  EXPECT_EQ(p12.summary->at("compressed"), false);
  const auto& plain = r.row(d.win("plain.txt"));
  EXPECT_EQ(plain.summary->at("encrypted"), true);
  EXPECT_EQ(plain.summary->at("compressed"), true);
}

TEST_F(FileMetaTest, TheFileCap) {
  // A max_files outside 1..5000 falls back to 256 and is not pulled to the nearest bound: 5001
  // gives 256, not 5000. A grant limit of 0 lowers nothing, and a positive one wins only when
  // smaller: 300 with 10 gives 10, 5 with 10 stays 5.
  struct capCase {
    int64_t maxFiles, grantMax, cap;
  } caps[] = {{0, 0, 256}, {5001, 0, 256}, {5000, 0, 5000}, {1, 0, 1}, {300, 10, 10}, {5, 10, 5}, {-3, 0, 256}};
  for (const auto& c : caps) {
    auto it = itemOf({"T:\\x"}, [&](planItem&, planSource& s) { s.limits.max_files = c.maxFiles; });
    EXPECT_EQ(fileCapOf(it, grantsOf({}, c.grantMax)), c.cap) << c.maxFiles << " " << c.grantMax;
  }
  d.write("many/1", "1");
  d.write("many/2", "2");
  d.write("many/3", "3");
  d.write("later.txt", "l");
  // With a cap of 2, many\1 and many\2 fill it, many\3 brings the first message and later.txt the
  // second.
  auto r = run(itemOf({d.win("many\\*"), d.win("*.none"), d.win("later.txt")},
                      [](planItem&, planSource& s) { s.limits.max_files = 2; }));
  EXPECT_EQ(r.paths(), (std::vector<std::string>{d.win("many\\1"), d.win("many\\2")}));
  // Every later path meets the cap again; its empty patterns still count as missing.
  EXPECT_EQ(r.obs.errors, (std::vector<std::string>{"more than 2 files; the rest is not listed",
                                                    "more than 2 files; the rest is not listed"}));
  EXPECT_EQ(r.missing(), (bj::array{bj::string_view(d.win("*.none"))}));
  // However often the cap is met, it is recorded as one limit entry, giving the cap itself and a
  // seen of 0.
  ASSERT_EQ(r.limits.size(), 1u);
  EXPECT_EQ(r.limits[0].kind, "files");
  EXPECT_EQ(r.limits[0].limit, 2);
  EXPECT_EQ(r.limits[0].seen, 0);
  EXPECT_EQ(r.obs.status, "partial");
  EXPECT_EQ(r.obs.reasonCode, "quota_exceeded");
  // The cap stops a walk, error rows included.
  auto w = run(itemOf({d.win("many")}, [](planItem&, planSource& s) {
    s.recursive = true;
    s.limits.max_files = 3;
  }));
  // The walked folder takes a row too, so a cap of 3 is reached with one of its three files left
  // out.
  EXPECT_EQ(w.obs.files.size(), 3u);
  EXPECT_EQ(w.obs.reasonCode, "quota_exceeded");
  // A folder met at the cap is not listed: its failing listing adds no row past the cap.
  d.write("capped/a.txt", "a");
  d.write("capped/b/x", "x");
  // With this descriptor the folder can be met but its listing fails, so a walk that listed it
  // would leave a trace beyond the cap message.
  ASSERT_TRUE(platform::setFileSDDL(d.win("capped\\b"), "O:BUG:BUD:(A;;0x20080;;;SY)"));
  auto c = run(itemOf({d.win("capped")}, [](planItem&, planSource& s) {
    s.recursive = true;
    s.limits.max_files = 2;
  }));
  EXPECT_EQ(c.paths(), (std::vector<std::string>{d.win("capped"), d.win("capped\\a.txt")}));
  EXPECT_EQ(c.obs.errors, (std::vector<std::string>{"more than 2 files; the rest is not listed"}));
}

// Covers three depths of refusal: content only, which keeps a full row; attributes as well, which
// leaves an error row; and a path that is no regular file.
TEST_F(FileMetaTest, ContentThatCannotBeReadAndFilesThatCannotBeOpened) {
  d.write("locked/attrs-only.pem", kCertPem);
  d.write("locked/nothing.txt", "x");
  d.write("locked/ok.txt", "x");
  ASSERT_TRUE(platform::setFileSDDL(d.win("locked\\attrs-only.pem"), "O:BAG:BAD:(A;;0x120080;;;SY)"));
  // A DACL without entries grants no access to anyone.
  ASSERT_TRUE(platform::setFileSDDL(d.win("locked\\nothing.txt"), "O:BUG:BUD:"));
  auto r = run(itemOf({d.win("locked\\attrs-only.pem")}));
  ASSERT_EQ(r.obs.files.size(), 1u);
  const auto& f = r.obs.files[0];
  EXPECT_EQ(f.status, "ok");
  // The row is "ok" because its metadata is complete; the reason code tells that the content was
  // refused. That is enough to make the run "partial".
  EXPECT_EQ(f.reasonCode, "access_denied");
  EXPECT_EQ(
      *f.summary,
      (bj::object{{"type", "file"}, {"encrypted", false}, {"compressed", false}, {"digest_reason", "access_denied"}}));
  EXPECT_EQ(text(*f.metadata, "sddl"), "O:BAG:BAD:(A;;0x120080;;;SY)");
  EXPECT_EQ(text(*f.metadata, "owner"), "BUILTIN\\Administrators");
  // The size is known without reading any content.
  EXPECT_EQ(f.bytes, int64_t(std::string(kCertPem).size()));
  EXPECT_EQ(r.obs.status, "partial");
  EXPECT_EQ(r.obs.reasonCode, "access_denied");
  EXPECT_EQ(r.obs.errors, (std::vector<std::string>{d.win("locked\\attrs-only.pem") + ": open: Access is denied"}));

  // Not even its attributes: an error row; every row an error row ends as an error.
  auto e = run(itemOf({d.win("locked\\nothing.txt")}));
  ASSERT_EQ(e.obs.files.size(), 1u);
  EXPECT_EQ(e.obs.files[0].status, "denied");
  EXPECT_EQ(e.obs.files[0].reasonCode, "access_denied");
  EXPECT_FALSE(e.obs.files[0].metadata);
  EXPECT_EQ(e.obs.status, "error");
  EXPECT_EQ(e.obs.reasonCode, "access_denied");
  // Beside a readable file it is partial.
  auto both = run(itemOf({d.win("locked\\*.txt")}));
  EXPECT_EQ(both.obs.status, "partial");
  EXPECT_EQ(both.obs.reasonCode, "access_denied");
  // A device path is refused as no regular file.
  auto dev = run(itemOf({"\\\\.\\PhysicalDrive0"}));
  ASSERT_EQ(dev.obs.files.size(), 1u);
  EXPECT_EQ(dev.obs.files[0].status, "error");
  EXPECT_EQ(dev.obs.files[0].reasonCode, "source_unreadable");
  EXPECT_EQ(dev.obs.status, "error");
}

TEST_F(FileMetaTest, OwnershipIsReadThroughTheHandleThatPassedTheRootsCheck) {
  d.write("in/target.txt", "x");
  fs::create_symlink(d.host("in/target.txt"), d.host("in/link"));
  // The two descriptors differ in owner, group and DACL, so the row shows which of them was read.
  ASSERT_TRUE(platform::setFileSDDL(d.win("in\\target.txt"), "O:SYG:SYD:(A;;FA;;;SY)"));
  ASSERT_TRUE(platform::setFileSDDL(d.win("in\\link"), "O:BUG:BUD:(A;;FA;;;WD)"));
  // Swapped for the link's descriptor after the open: the row still shows the file's own.
  auto r = run(itemOf({d.win("in\\link")}));
  ASSERT_EQ(r.obs.files.size(), 1u);
  EXPECT_EQ(text(*r.obs.files[0].metadata, "sddl"), "O:SYG:SYD:(A;;FA;;;SY)");
  EXPECT_EQ(text(*r.obs.files[0].metadata, "owner"), "NT AUTHORITY\\SYSTEM");
  // Outside the roots, the final path decides.
  auto out = run(itemOf({d.win("in\\link")}), grantsOf({d.win("elsewhere")}));
  EXPECT_TRUE(out.obs.files.empty());
  // The message names the path as requested, not the target it leads to.
  EXPECT_EQ(out.obs.errors, (std::vector<std::string>{d.win("in\\link") + ": outside the publisher's roots"}));
}

}  // namespace
}  // namespace halvarine::agent
