/*
 * The tests build items that list folders, run them through runFileMeta against a fake host and
 * compare the emitted observation, its limits and its log with exact expectations. Files are made
 * through the host-side path (d.host) and asked for through the drive path (d.win), so both name
 * the same folder. Page, cursor and refusal cases use plain folders, while hooks in the platform
 * layer inject a swapped folder, a failing read and a cancelled context. Those hooks and the
 * volume map outlive a single run, so a test that changes them puts them back before it ends.
 */
#include "internal/agent/files/dirlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/files/json_testutil.h"

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/files/filemeta.h"
#include "internal/platform/fs.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testutil::fakeFileHost;
using testutil::grantsOf;

// A maxFiles of 0 leaves the page size to the code under test, which then returns 256 rows, as the
// 300-file folder shows.
planItem listItem(std::vector<std::string> paths, std::string after = "", int64_t maxFiles = 0) {
  planItem it = testutil::metaItem("list-1", std::move(paths));
  it.source->list = true;
  it.source->after = std::move(after);
  it.source->limits.max_files = maxFiles;
  return it;
}

// What one run left behind: copies of the observation and its limits, so a later run on the same
// host does not disturb them.
struct listResult {
  observationV2 obs;
  std::vector<limitV2> limits;
  // The reference points into obs, so the result must be kept in a variable while it is used. A
  // null listing makes as_array throw, so ask listings() first where no folder may have been
  // reached.
  const bj::object& listing(size_t i = 0) const {
    return obs.data->as_object().at("listing").as_array().at(i).as_object();
  }
  // A run that reached no folder carries a null listing rather than an empty array; both count as
  // 0 here.
  size_t listings() const {
    const auto& l = obs.data->as_object().at("listing");
    return l.is_null() ? 0 : l.as_array().size();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& f : obs.files) out.emplace_back(f.summary->at("name").as_string());
    return out;
  }
};

// The order of the members matters: d refers into host and grants is built from d, so host must
// come first. By default the grant covers the whole test drive, and a test that wants a narrower
// one assigns grants before run.
struct DirListTest : ::testing::Test {
  fakeFileHost host;
  const platform::testutil::mappedDir& d = host.drive();
  grant::Set grants = grantsOf({d.win()});

  // Exactly one observation must be added per run. That is what makes it right to pair the last
  // emitted observation with the last set of limits.
  listResult run(const planItem& item, const base::context& ctx) {
    size_t before = host.emitted.size();
    contentDigests digests(host);
    runFileMeta(host, digests, ctx, item, grants);
    EXPECT_EQ(host.emitted.size(), before + 1);
    return {host.emitted.back(), host.limits.back()};
  }
  listResult run(const planItem& item) { return run(item, base::context::background(host.clock())); }

  // count empty files named f0000 ... in the folder, made as fast as the file system allows.
  void fill(const std::string& rel, int count, int width = 4) {
    fs::create_directories(d.host(rel));
    // The zero padding makes byte order equal number order as long as count fits the width: f0009
    // sorts before f0010, whereas f9 would sort after f10. mknod fails on a name that exists, so a
    // folder can be filled once.
    for (int i = 0; i < count; ++i) {
      std::string p = d.host(rel) + "/" + fmt::format("f{:0{}d}", i, width);
      ASSERT_EQ(::mknod(p.c_str(), S_IFREG | 0600, 0), 0) << p;
    }
  }
};

// A missing key and a value that is not a string both give "", so comparing with "" also accepts a
// listing without a reason_code.
std::string text(const bj::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

TEST_F(DirListTest, PagesInByteOrderAfterTheCursor) {
  fill("big", 300);
  std::string big = d.win("big");
  auto first = run(listItem({big}));
  ASSERT_EQ(first.obs.files.size(), 256u);
  EXPECT_EQ(first.names().front(), "f0000");
  EXPECT_EQ(first.names().back(), "f0255");
  // Comparing the whole object also proves which keys are absent: no "after" for an empty cursor
  // and no reason_code. scanned is 300 although 256 rows came back, because the folder is read to
  // its end before the page is cut.
  EXPECT_EQ(first.listing(), (bj::object{{"path", bj::string_view(big)},
                                         {"next_after", "f0255"},
                                         {"complete", false},
                                         {"scanned", 300},
                                         {"returned", 256},
                                         {"status", "ok"}}));
  ASSERT_EQ(first.limits.size(), 1u);
  EXPECT_EQ(first.limits[0].kind, "files");
  EXPECT_EQ(first.limits[0].limit, 256);
  EXPECT_EQ(first.limits[0].seen, 300);
  // A full page makes the observation partial while the folder's own status stays ok.
  EXPECT_EQ(first.obs.status, "partial");
  EXPECT_EQ(first.obs.reasonCode, "quota_exceeded");
  EXPECT_EQ(first.obs.files[0].path, big + "\\f0000");
  EXPECT_EQ(first.obs.files[0].requestedAs, big);

  // The cursor is exclusive: f0255 itself is not repeated, which leaves 300 - 256 = 44 names. The
  // names before it are still read, so scanned is 300 again, and a complete page has no
  // next_after.
  auto rest = run(listItem({big}, "f0255"));
  ASSERT_EQ(rest.obs.files.size(), 44u);
  EXPECT_EQ(rest.names().front(), "f0256");
  EXPECT_EQ(rest.listing(), (bj::object{{"path", bj::string_view(big)},
                                        {"after", "f0255"},
                                        {"complete", true},
                                        {"scanned", 300},
                                        {"returned", 44},
                                        {"status", "ok"}}));
  EXPECT_EQ(rest.obs.status, "ok");
  EXPECT_TRUE(rest.limits.empty());

  // "g" sorts after every name that starts with "f", so the page is empty. That is a complete,
  // successful listing and not a missing folder.
  auto past = run(listItem({big}, "g"));
  EXPECT_TRUE(past.obs.files.empty());
  EXPECT_EQ(past.listing().at("returned"), 0);
  EXPECT_EQ(past.listing().at("complete"), true);
  EXPECT_EQ(past.obs.status, "ok");
  // The count of entries in the log tells the runs apart: 256, 44 and 0, so exactly one line
  // matches.
  EXPECT_EQ(host.sink->grep("msg=\"folder listing\" item=list-1 folders=1 entries=44 status=ok").size(), 1u);
}

TEST_F(DirListTest, RowsOfEntries) {
  d.write("site/a.txt", "12345");
  d.write("site/Z.txt", "z");
  d.write("site/sub/x", "x");
  fs::create_symlink("a.txt", d.host("site/link"));
  auto r = run(listItem({d.win("site")}));
  // Upper case before lower case: bytes, not collation.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"Z.txt", "a.txt", "link", "sub"}));
  // The rows are picked by their place in byte order: "Z" is 0x5A and "a" is 0x61, so Z.txt is row
  // 0 and a.txt row 1.
  const auto& a = r.obs.files[1];
  EXPECT_EQ(a.bytes, 5);
  EXPECT_EQ(a.metadata->at("size"), 5);
  EXPECT_EQ(*a.summary, (bj::object{{"type", "file"}, {"name", "a.txt"}}));
  EXPECT_FALSE(text(*a.metadata, "sddl").empty());
  const auto& link = r.obs.files[2];
  EXPECT_EQ(*link.summary, (bj::object{{"type", "symlink"}, {"name", "link"}, {"link_target", "a.txt"}}));
  EXPECT_EQ(link.bytes, 0);
  EXPECT_FALSE(link.metadata->contains("size"));
  EXPECT_TRUE(link.metadata->contains("mtime"));
  const auto& sub = r.obs.files[3];
  EXPECT_EQ(sub.summary->at("type"), "dir");
  EXPECT_EQ(sub.bytes, 0);
  // A link's row reads the link itself, not its target.
  ASSERT_TRUE(platform::setFileSDDL(d.win("site\\a.txt"), "O:SYG:SYD:(A;;FA;;;SY)"));
  // The two descriptors differ in owner, group and access entry, so a row that followed the link
  // would show the SY text instead of the BA one.
  ASSERT_TRUE(platform::setFileSDDL(d.win("site\\link"), "O:BAG:BAD:(A;;FA;;;BA)"));
  auto again = run(listItem({d.win("site")}));
  EXPECT_EQ(text(*again.obs.files[1].metadata, "sddl"), "O:SYG:SYD:(A;;FA;;;SY)");
  EXPECT_EQ(text(*again.obs.files[2].metadata, "sddl"), "O:BAG:BAD:(A;;FA;;;BA)");
}

TEST_F(DirListTest, FoldersThatCannotBeListed) {
  d.write("file.txt", "x");
  d.write("denied/x", "x");
  d.write("outside/x", "x");
  d.write("one/a", "a");
  d.write("two/b", "b");
  // The descriptor has a DACL without entries, which grants access to nobody, so the open of the
  // folder is refused.
  ASSERT_TRUE(platform::setFileSDDL(d.win("denied"), "O:BUG:BUD:"));
  // Each case fixes the status of the whole observation and that of each folder separately. A path
  // that names nothing goes to missing without a listing or an error text, and a pattern given
  // twice is reported twice. One refused folder beside a readable one gives partial, while a
  // refused folder alone gives error.
  struct testCase {
    const char* name;
    std::vector<std::string> paths;
    grant::Set grants;
    std::string status, reason;
    std::vector<std::pair<std::string, std::string>> listings;  // status, reason of each
    std::vector<std::string> errors, missing;
  } cases[] = {
      {"a file, not a folder",
       {d.win("file.txt")},
       grants,
       "error",
       "source_unreadable",
       {{"error", "source_unreadable"}},
       {d.win("file.txt") + ": " + d.win("file.txt") + " is not a folder"},
       {}},
      {"nothing there", {d.win("nothing")}, grants, "error", "not_found", {}, {}, {d.win("nothing")}},
      {"a pattern that names nothing, twice",
       {d.win("none*"), d.win("none*")},
       grants,
       "error",
       "not_found",
       {},
       {},
       {d.win("none*"), d.win("none*")}},
      {"outside the roots",
       {d.win("outside")},
       grantsOf({d.win("one")}),
       "error",
       "permission_boundary",
       {{"denied", "permission_boundary"}},
       {d.win("outside") + ": outside the publisher's roots"},
       {}},
      {"denied",
       {d.win("denied"), d.win("one")},
       grants,
       "partial",
       "access_denied",
       {{"denied", "access_denied"}, {"ok", ""}},
       {d.win("denied") + ": open: Access is denied"},
       {}},
      {"a pattern that names two folders", {d.win("[ot]?[eo]")}, grants, "ok", "", {{"ok", ""}, {"ok", ""}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This overwrites the fixture's grants, and the "outside the roots" case narrows them to one
    // folder, so they are set again after the loop.
    grants = c.grants;
    auto r = run(listItem(c.paths));
    EXPECT_EQ(r.obs.status, c.status);
    EXPECT_EQ(r.obs.reasonCode, c.reason);
    ASSERT_EQ(r.listings(), c.listings.size());
    for (size_t i = 0; i < c.listings.size(); ++i) {
      EXPECT_EQ(text(r.listing(i), "status"), c.listings[i].first);
      EXPECT_EQ(text(r.listing(i), "reason_code"), c.listings[i].second);
    }
    EXPECT_EQ(r.obs.errors, c.errors);
    std::vector<std::string> missing;
    for (const auto& m : r.obs.data->as_object().at("missing").as_array()) missing.emplace_back(m.as_string());
    EXPECT_EQ(missing, c.missing);
    if (c.listings.empty()) {
      EXPECT_TRUE(r.obs.data->as_object().at("listing").is_null());
    }
  }
  grants = grantsOf({d.win()});
  // The pattern matches "one" and "two", and the cursor applies to each folder on its own. In
  // "one" the sole entry "a" is not after "a", so 0 rows come back; in "two" the entry "b" is, so
  // 1 does.
  auto two = run(listItem({d.win("[ot]?[eo]")}, "a"));
  EXPECT_EQ(text(two.listing(0), "path"), d.win("one"));
  EXPECT_EQ(two.listing(0).at("returned"), 0);
  EXPECT_EQ(text(two.listing(1), "path"), d.win("two"));
  EXPECT_EQ(two.listing(1).at("returned"), 1);
}

// Both folders lie inside the granted drive, so the refusal can come only from the swap between
// the opens and not from the grant.
TEST_F(DirListTest, AFolderReplacedBetweenTheTwoOpens) {
  d.write("web/index.html", "x");
  d.write("elsewhere/secret", "x");
  std::string web = d.win("web");
  int opens = 0;
  auto prev = platform::setBeforeOpenHook([&](std::string_view p) {
    // The second open of the folder finds another one in its place.
    if (p == web && ++opens == 2) {
      // The old folder has to move away first, because a rename onto a folder that is not empty
      // fails.
      fs::rename(d.host("web"), d.host("web.old"));
      fs::rename(d.host("elsewhere"), d.host("web"));
    }
  });
  auto r = run(listItem({web}));
  platform::setBeforeOpenHook(prev);
  // If the listing opened the folder just once, the swap would never run and the checks below
  // would prove nothing.
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(r.obs.files.empty());
  EXPECT_EQ(text(r.listing(), "status"), "denied");
  EXPECT_EQ(text(r.listing(), "reason_code"), "permission_boundary");
  EXPECT_EQ(r.listing().at("complete"), false);
  EXPECT_EQ(r.obs.errors, (std::vector<std::string>{web + ": outside the publisher's roots"}));
}

TEST_F(DirListTest, AReadThatFailsMidwayKeepsWhatItGathered) {
  fill("big", 1500);
  // The failure starts once 1024 names were given, which is one full batch (kListBatchNames). The
  // first batch therefore succeeds and the second read fails, with 476 of the 1500 names unread.
  auto prev = platform::setFolderReadHook([](std::string_view, size_t given) { return given >= 1024 ? EIO : 0; });
  // complete tells here whether the page held every name gathered, not whether the folder was read
  // to its end: 1024 names fit a page of 5000 but not one of 256. The error status carries the
  // failed read.
  struct testCase {
    int64_t page;
    size_t rows;
    bool complete;
  } cases[] = {{5000, 1024, true}, {256, 256, false}};
  for (const auto& c : cases) {
    auto r = run(listItem({d.win("big")}, "", c.page));
    EXPECT_EQ(r.obs.files.size(), c.rows) << c.page;
    EXPECT_EQ(text(r.listing(), "status"), "error");
    EXPECT_EQ(r.listing().at("complete"), c.complete) << c.page;
    EXPECT_EQ(r.listing().at("scanned"), 1024);
    EXPECT_EQ(r.obs.errors, (std::vector<std::string>{d.win("big") + ": readdir: input/output error"}));
    EXPECT_EQ(r.obs.status, "error");
    EXPECT_EQ(r.obs.reasonCode, "source_unreadable");
    // Even the page of 256, which drops 768 gathered names, reports no limit: the read error
    // decides the outcome.
    EXPECT_TRUE(r.limits.empty());
  }
  platform::setFolderReadHook(prev);
}

// The cursor of a page cut short by the end of the time (or the scan bound) is its last kept
// name; the centre pages on from it, so names never read that sort before it are passed over.
TEST_F(DirListTest, ACancelledListingReportsWhatItGathered) {
  fill("big", 3000);
  std::string big = d.win("big");
  // The file system may hand out names in an order of its own, so the test reads the first batch
  // itself and expects the listing to receive the same 1024 names.
  std::set<std::string> firstBatch;
  {
    auto reader = platform::folderReader::open(big);
    ASSERT_TRUE(reader);
    for (auto& e : reader->next(kListBatchNames).entries) firstBatch.insert(e.name);
  }
  auto [ctx, cancel] = base::context::withCancel(base::context::background(host.clock()));
  // The time runs out while the first batch is read: the next check ends the read.
  auto prev = platform::setFolderReadHook([&, c = cancel](std::string_view, size_t given) {
    // given is 0 at the start of the folder's read. Returning 0 lets that batch succeed, so the
    // cancellation shows up only after 1024 names are in hand.
    if (given == 0) c();
    return 0;
  });
  auto r = run(listItem({big}), ctx);
  // The hook is put back before the first ASSERT, which would otherwise leave the test with the
  // hook still set.
  platform::setFolderReadHook(prev);
  ASSERT_EQ(r.obs.files.size(), 256u);
  // The set iterates in byte order, so its first 256 names are the page that the listing must cut
  // from the batch.
  std::vector<std::string> want(firstBatch.begin(), firstBatch.end());
  want.resize(256);
  EXPECT_EQ(r.names(), want);
  EXPECT_EQ(r.listing(), (bj::object{{"path", bj::string_view(big)},
                                     {"next_after", bj::string_view(want.back())},
                                     {"complete", false},
                                     {"scanned", 1024},
                                     {"returned", 256},
                                     {"status", "partial"},
                                     {"reason_code", "timeout"}}));
  EXPECT_EQ(r.obs.errors, (std::vector<std::string>{big + ": the listing ran out of time"}));
  EXPECT_EQ(r.obs.status, "partial");
  EXPECT_EQ(r.obs.reasonCode, "timeout");

  // This run uses a fresh context and a page larger than the folder, so it returns every name
  // after the cursor.
  auto next = run(listItem({big}, want.back(), 5000));
  std::set<std::string> seen(want.begin(), want.end());
  for (const auto& n : next.names()) seen.insert(n);
  std::set<std::string> passedOver;
  for (int i = 0; i < 3000; ++i) {
    std::string n = fmt::format("f{:04d}", i);
    if (!seen.contains(n)) passedOver.insert(n);
  }
  // Lost are the names up to the cursor that the first batch did not hold. If the batch had f0000
  // and f0002 but not f0001, and the cursor lay beyond them, f0001 would appear in neither page.
  std::set<std::string> wantOver;
  for (int i = 0; i < 3000; ++i) {
    std::string n = fmt::format("f{:04d}", i);
    if (n <= want.back() && !firstBatch.contains(n)) wantOver.insert(n);
  }
  EXPECT_EQ(passedOver, wantOver);
}

TEST_F(DirListTest, TheScanBound) {
  // The folder of the bound's test lives in memory where there is a file system for it there.
  std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  halvarine::testutil::tempDir big((fs::path(base) / "scan-bound").string());
  // The count must exceed the point where the read stops: 195 batches give 199,680 names, still
  // under 200,000, and the 196th gives 200,704. With 201,000 files, 296 stay unread.
  for (int i = 0; i < 201'000; ++i) {
    std::string p = big.str() + "/" + fmt::format("f{:06d}", i);
    ASSERT_EQ(::mknod(p.c_str(), S_IFREG | 0600, 0), 0) << p;
  }
  // The folder lies outside the fixture's drive, so it gets a volume of its own and a grant for
  // that volume. The volume is removed right after the run, before an ASSERT can end the test.
  platform::volumes().setVolume('S', big.str());
  grants = grantsOf({"S:\\"});
  auto r = run(listItem({"S:\\"}, "", 5));
  platform::volumes().removeVolume('S');
  EXPECT_EQ(r.obs.files.size(), 5u);
  // The read ends with the batch that brings the names scanned to 200,000 or more.
  EXPECT_EQ(r.listing().at("scanned"), 196 * 1024);
  EXPECT_EQ(r.listing().at("complete"), false);
  EXPECT_EQ(text(r.listing(), "status"), "ok");
  // The page of 5 was cut too, yet the scan bound is the one limit reported.
  ASSERT_EQ(r.limits.size(), 1u);
  EXPECT_EQ(r.limits[0].kind, "dir_entries_scanned");
  EXPECT_EQ(r.limits[0].limit, 200'000);
  EXPECT_EQ(r.limits[0].seen, 196 * 1024);
  EXPECT_EQ(r.obs.errors,
            (std::vector<std::string>{"S:\\: more than 200000 entries; the folder was not read to its end"}));
  EXPECT_EQ(r.obs.reasonCode, "quota_exceeded");
}

}  // namespace
}  // namespace halvarine::agent
