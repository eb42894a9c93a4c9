/*
 * Exercises the Tomcat reader on archives built on the spot in a fake host's drive, and once on a
 * real Debian jar. The first tests call the reader directly and check its text, final path, reason
 * codes and error texts at the exact size bounds. The last one sends a plan item through runProbe
 * several times against one host, so its later checks depend on the runs before them: revisions
 * are compared across runs and observations are picked by their position in the emitted list.
 */
#include "internal/agent/probes/tomcat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/probes/runner.h"

namespace halvarine::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The jar comes from Debian's tomcat10 packages and must be installed; otherwise copy_file throws
// and the test fails.
constexpr const char* kDebianCatalina = "/usr/share/tomcat10/lib/catalina.jar";

// The deflate flag selects compressed or stored data, so the size bound can be tested both ways.
struct zipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
};

// A ZIP archive of the entries at the host path.
void writeZip(const std::string& path, const std::vector<zipEntry>& entries) {
  // The asserts here end only this helper, not the test that called it; gtest also requires a void
  // return type for them.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    // The last argument 0 leaves the buffer with the caller: libzip reads it only when zip_close
    // writes the archive, so the entries must live until then.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    // On success the archive takes over the source, so src is not freed here.
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0);
    ASSERT_EQ(
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// truncate needs an existing file, hence the empty one first. Growing it adds zero bytes without
// writing them, so a 64 MiB jar costs almost no time or disk space.
void sparse(const std::string& path, off_t size) {
  std::ofstream(path).close();
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

class TomcatReaderTest : public ::testing::Test {
 protected:
  testutil::fakeFileHost host_;
  const platform::testutil::mappedDir& drive() { return host_.drive(); }
  // Stands in for the publisher's roots and allows every path, so tests that use it see only the
  // reader's other checks.
  static bool any(std::string_view) { return true; }
};

TEST_F(TomcatReaderTest, DebianCatalinaJar) {
  std::filesystem::create_directories(drive().host("tomcat/lib"));
  std::filesystem::copy_file(kDebianCatalina, drive().host("tomcat/lib/catalina.jar"));
  auto r = readTomcatServerInfo(drive().win("tomcat/lib/catalina.jar"), any);
  ASSERT_TRUE(r) << r.error().err.text();
  // The path was given with forward slashes and comes back with backslashes: the final path is the
  // canonical form, not an echo of the request.
  EXPECT_EQ(r->finalPath, drive().win("tomcat\\lib\\catalina.jar"));
  EXPECT_THAT(r->text, HasSubstr("server.info=Apache Tomcat/10.1."));
}

TEST_F(TomcatReaderTest, Refusals) {
  const std::string entry(kServerInfoEntry);
  // A directory with a jar's name shows that the file type is checked, not the extension.
  std::filesystem::create_directories(drive().host("jars/folder.jar"));
  writeZip(drive().host("jars/none.jar"), {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}});
  // These two sit on either side of the bound: 65,536 bytes are read whole, 65,537 are refused.
  // Both shrink to very little when deflated, so only counting the unpacked bytes can tell them
  // apart.
  writeZip(drive().host("jars/max.jar"), {{entry, std::string(65536, 'x')}});
  writeZip(drive().host("jars/over.jar"), {{entry, std::string(65537, 'x')}});
  writeZip(drive().host("jars/over-stored.jar"), {{entry, std::string(65537, 'x'), false}});
  // Only the case of the first directory differs, which must count as a missing entry.
  writeZip(drive().host("jars/case.jar"), {{"ORG/apache/catalina/util/ServerInfo.properties", "server.info=x"}});
  writeZip(drive().host("jars/bad-utf8.jar"), {{entry, "server.info=T\xff\n"}});
  // One byte over the limit is refused by the size check. The file of exactly 67,108,864 bytes
  // passes it and fails later, in libzip, because zeros are no archive.
  sparse(drive().host("jars/huge.jar"), 67108864 + 1);
  sparse(drive().host("jars/limit.jar"), 67108864);
  drive().write("jars/text.jar", "not an archive");
  auto win = [&](std::string rel) { return drive().win("jars\\" + rel); };
  struct refusalCase {
    std::string jar;
    std::string reason;  // empty: read
    std::string err;     // its start
  };
  // The expected texts are prefixes, because the tail of some comes from the system or from
  // libzip. They also tell apart cases that share the reason source_unreadable.
  const refusalCase cases[] = {
      {"missing.jar", "not_found", win("missing.jar") + ": "},
      {"folder.jar", "source_unreadable", win("folder.jar") + ": not a regular file of at most 67108864 bytes"},
      {"huge.jar", "source_unreadable", win("huge.jar") + ": not a regular file of at most 67108864 bytes"},
      {"limit.jar", "source_unreadable", win("limit.jar") + ": not a zip archive: "},
      {"text.jar", "source_unreadable", win("text.jar") + ": not a zip archive: "},
      {"none.jar", "not_found", win("none.jar") + " has no " + entry},
      {"case.jar", "not_found", win("case.jar") + " has no " + entry},
      {"over.jar", "source_unreadable", win("over.jar") + "!" + entry + ": larger than 65536 bytes"},
      {"over-stored.jar", "source_unreadable", win("over-stored.jar") + "!" + entry + ": larger than 65536 bytes"},
      {"max.jar", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jar);
    auto r = readTomcatServerInfo(win(c.jar), any);
    // An empty reason marks the case that must succeed; it checks the length and skips the refusal
    // checks.
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << r.error().err.text();
      EXPECT_EQ(r->text.size(), 65536u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, c.reason);
    EXPECT_THAT(r.error().err.text(), StartsWith(c.err));
  }
  auto bad = readTomcatServerInfo(win("bad-utf8.jar"), any);
  ASSERT_TRUE(bad);
  // The single byte 0xff becomes the three bytes of U+FFFD, while the text around it is unchanged.
  EXPECT_EQ(bad->text, "server.info=T\xef\xbf\xbd\n");
  // The publisher's roots are asked about the final path.
  std::string asked;
  // This jar is readable in the table above, so the refusal can come only from the predicate.
  auto outside = readTomcatServerInfo(win("max.jar"), [&](std::string_view p) {
    asked = p;
    return false;
  });
  ASSERT_FALSE(outside);
  EXPECT_EQ(asked, win("max.jar"));
  EXPECT_EQ(outside.error().reason, "permission_boundary");
  EXPECT_EQ(outside.error().err.text(), win("max.jar") + " is outside the publisher's roots");
}

planItem tomcatItem(const std::string& jar) {
  planItem it;
  it.id = "tomcat-version";
  it.publisher = "kyv";
  it.kind = "probe";
  it.instance_key = "tomcat-01";
  it.source = planSource{};
  it.source->kind = "probe";
  it.source->probe_id = "bin.tomcat_server_info";
  it.source->params["path"] = jar;
  return it;
}

// Covers the whole path from plan item to observation: what is masked, when the revision moves,
// and what a refused run emits.
TEST_F(TomcatReaderTest, ItemRunsGiveMaskedRowsAndStableRevisions) {
  const std::string entry(kServerInfoEntry);
  std::string jar = drive().host("tomcat/catalina.jar");
  std::filesystem::create_directories(drive().host("tomcat"));
  // The made-up password is there so that masking has something to hide; the version beside it
  // must stay readable.
  writeZip(jar, {{entry, "server.info=Apache Tomcat/10.1.60\nkeystorePass=Hunter2Secret!\n"}});
  auto grants = testutil::grantsOf({drive().win("tomcat")});
  auto item = tomcatItem(drive().win("tomcat\\catalina.jar"));
  auto ctx = base::context::background(host_.fakeClock());
  // Two runs over the same content must share a revision. The clock then moves an hour before the
  // file changes, so that a new changed_at can be told from the old one.
  runProbe(host_, ctx, item, grants);
  runProbe(host_, ctx, item, grants);
  host_.fakeClock().advance(std::chrono::hours(1));
  writeZip(jar, {{entry, "server.info=Apache Tomcat/10.1.61\n"}});
  runProbe(host_, ctx, item, grants);
  ASSERT_EQ(host_.emitted.size(), 3u);
  const auto& first = host_.emitted[0];
  EXPECT_EQ(first.status, "ok");
  EXPECT_EQ(first.source.probeId, "bin.tomcat_server_info");
  ASSERT_TRUE(first.subject);
  EXPECT_EQ(first.subject->instanceKey, "tomcat-01");
  EXPECT_EQ(first.confirmedAt, first.collectedAt);
  const auto& d0 = first.data->as_object();
  EXPECT_EQ(d0.at("exit_code").as_int64(), 0);
  EXPECT_EQ(d0.at("path").as_string(), drive().win("tomcat\\catalina.jar"));
  const auto& row = d0.at("rows").as_array().at(0).as_object();
  EXPECT_EQ(row.at("server.info").as_string(), "Apache Tomcat/10.1.60");
  EXPECT_THAT(std::string(row.at("keystorePass").as_string()), ::testing::Not(HasSubstr("Hunter2")));
  ASSERT_FALSE(first.masked.empty());
  // The properties form a single row, so the masked value is reported for row 0.
  EXPECT_EQ(first.masked[0].row, std::optional<int64_t>(0));
  const auto& d1 = host_.emitted[1].data->as_object();
  const auto& d2 = host_.emitted[2].data->as_object();
  EXPECT_EQ(d1.at("revision"), d0.at("revision"));
  EXPECT_EQ(d1.at("changed_at"), d0.at("changed_at"));
  // Changed text raises the revision by exactly one, although two runs came before: runs without a
  // change do not count.
  EXPECT_EQ(d2.at("revision").as_int64(), d0.at("revision").as_int64() + 1);
  EXPECT_NE(d2.at("changed_at"), d0.at("changed_at"));
  EXPECT_FALSE(host_.sink->grep("probe reads tomcat server info").empty());

  // Outside the roots, and without a grant at all: nothing is read.
  runProbe(host_, ctx, item, testutil::grantsOf({drive().win("other")}));
  // An empty set has no grant for the publisher, and the outcome must equal that of a grant for
  // other roots.
  runProbe(host_, ctx, item, grant::Set());
  // Three runs were emitted before, so the two refused ones are at 3 and 4.
  for (size_t i : {3u, 4u}) {
    const auto& o = host_.emitted.at(i);
    EXPECT_EQ(o.status, "error");
    EXPECT_EQ(o.reasonCode, "permission_boundary");
    EXPECT_TRUE(!o.data || o.data->is_null());
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_THAT(o.errors[0], HasSubstr("is outside the publisher's roots"));
  }
}

}  // namespace
}  // namespace halvarine::agent
