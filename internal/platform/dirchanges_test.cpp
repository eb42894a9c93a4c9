/*
 * Exercises the change source that openDirChanges gives on real folders under a mapped test drive,
 * and the byte layout notifyRecords writes. A test opens a folder, issues a read before it changes
 * anything so that the changes fall under a watch, then waits, collects the result and decodes it
 * with parse into pairs of action and name. The fixture's readUntil repeats that read, wait and
 * result cycle where changes may come in several batches. One test moves time with a fake clock,
 * while the long waits run on the fixture's background context.
 */
#include "internal/platform/dirchanges.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/secdesc.h"

namespace halvarine::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records = std::vector<std::pair<uint32_t, std::string>>;

// The six FILE_NOTIFY_CHANGE_ flags together: 0x1 + 0x2 + 0x4 + 0x8 + 0x10 + 0x100 = 0x11F.
constexpr uint32_t kFilter = 0x11F;

// The records of a buffer, following the next-entry offsets.
records parse(const std::string& buf) {
  records out;
  size_t at = 0;
  // A record's fixed part must fit whole before it is read; an empty buffer gives no records and
  // no failure.
  while (at + kNotifyRecordHead <= buf.size()) {
    uint32_t next, action, len;
    std::memcpy(&next, buf.data() + at, 4);
    std::memcpy(&action, buf.data() + at + 4, 4);
    std::memcpy(&len, buf.data() + at + 8, 4);
    std::u16string name;
    // len counts bytes, two to a UTF-16 unit with the low byte first, so 4 bytes give 2 units.
    for (uint32_t i = 0; i + 1 < len; i += 2)
      name.push_back(char16_t(uint8_t(buf[at + 12 + i]) | (uint8_t(buf[at + 13 + i]) << 8)));
    out.emplace_back(action, base::fromUTF16(name));
    // The last record has offset 0; without this stop the loop would decode it again for ever.
    if (next == 0) break;
    EXPECT_EQ(next % 4, 0u);
    // next counts from the start of this record, not of the buffer.
    at += next;
  }
  return out;
}

struct DirChangesTest : ::testing::Test {
  testutil::platformRootDir root;
  testutil::mappedDir drive;
  base::context ctx = base::context::background();

  // Reads until the records hold `want` (each read waits for its completion).
  records readUntil(dirChanges& w, bool subtree, size_t want) {
    records got;
    // One read may carry fewer records than wanted or more, so the result can be longer than want.
    while (got.size() < want) {
      EXPECT_TRUE(w.read(subtree, kFilter, 65536));
      EXPECT_TRUE(w.wait(ctx, 60s));
      auto r = w.result(ctx);
      if (!r) {
        ADD_FAILURE() << r.error().text();
        break;
      }
      for (auto& rec : parse(*r)) got.push_back(std::move(rec));
    }
    return got;
  }
};

TEST_F(DirChangesTest, RecordsInTheWindowsLayoutWithTheirActionCodes) {
  fs::create_directories(drive.host("root/sub"));
  // Made before the open, so its creation is not in the expected list, only its rename.
  drive.write("root/old.txt", "x");
  auto w = openDirChanges(drive.win("root")).value();
  ASSERT_TRUE(w->read(true, kFilter, 65536));  // the subtree's folders are watched from here
  drive.write("root/new.txt", "1");            // create, modify, close-write
  fs::rename(drive.host("root/old.txt"), drive.host("root/renamed.txt"));
  drive.write("root/sub/deep.txt", "2");
  fs::remove(drive.host("root/new.txt"));
  ASSERT_TRUE(w->wait(ctx, 60s));
  records got;
  // The removal of new.txt is the last change made, so once it is the last record collected
  // nothing more is due.
  while (got.empty() || got.back() != records::value_type{FILE_ACTION_REMOVED, "new.txt"}) {
    auto r = w->result(ctx);
    ASSERT_TRUE(r) << r.error().text();
    for (auto& rec : parse(*r)) got.push_back(std::move(rec));
    // Tested again before the next read: after the last record no change would come to complete
    // it, and the wait would run its full 60 seconds.
    if (got.empty() || got.back() != records::value_type{FILE_ACTION_REMOVED, "new.txt"}) {
      ASSERT_TRUE(w->read(true, kFilter, 65536));
      ASSERT_TRUE(w->wait(ctx, 60s));
    }
  }
  // A rename is two records, 4 with the old name and 5 with the new; names are relative to the
  // opened folder, with backslashes.
  records want{{1, "new.txt"},       {3, "new.txt"},       {3, "new.txt"},       {4, "old.txt"}, {5, "renamed.txt"},
               {1, "sub\\deep.txt"}, {3, "sub\\deep.txt"}, {3, "sub\\deep.txt"}, {2, "new.txt"}};
  // The writes of the test helper may report one modification or two; compare without repeats.
  auto dedup = [](records r) {
    // Only neighbours are compared, so 3, 3 becomes one 3 while the order stays.
    records out;
    for (auto& x : r)
      if (out.empty() || out.back() != x) out.push_back(x);
    return out;
  };
  EXPECT_EQ(dedup(got), dedup(want));
}

TEST_F(DirChangesTest, ANewFolderOfTheSubtreeIsWatchedAndItsEntriesReported) {
  fs::create_directories(drive.host("root"));
  auto w = openDirChanges(drive.win("root")).value();
  ASSERT_TRUE(w->read(true, kFilter, 65536));
  // Made elsewhere and moved in whole: the move names only the folder; a folder created in place
  // and filled at once reports what it holds, however quickly it was filled.
  fs::create_directories(drive.host("staging/inner"));
  // The old name lies outside the watched folder, so only the new-name record (5) comes, without a
  // 4 before it.
  fs::rename(drive.host("staging"), drive.host("root/moved"));
  fs::create_directories(drive.host("root/made/a/b"));
  auto got = readUntil(*w, true, 0);
  got = readUntil(*w, true, 4);
  records want{{5, "moved"}, {1, "made"}, {1, "made\\a"}, {1, "made\\a\\b"}};
  EXPECT_EQ(records(got.begin(), got.begin() + 4), want);
  // Both are watched now.
  drive.write("root/moved/inner/x", "");
  drive.write("root/made/a/b/y", "");
  auto later = readUntil(*w, true, 2);
  EXPECT_EQ(later[0], (records::value_type{1, "moved\\inner\\x"}));
  bool sawY = false;
  // Writing x may give more than its creation record, so y need not be among the first two and may
  // come with one more read.
  for (auto& r : later) sawY = sawY || r.second == "made\\a\\b\\y";
  if (!sawY) sawY = !readUntil(*w, true, 1).empty();
  EXPECT_TRUE(sawY);
}

TEST_F(DirChangesTest, WithoutSubtreeOnlyTheFolderItself) {
  fs::create_directories(drive.host("root/sub"));
  auto w = openDirChanges(drive.win("root")).value();
  ASSERT_TRUE(w->read(false, kFilter, 65536));
  // A change inside the subfolder, which must give no record when the subtree is not asked for.
  drive.write("root/sub/deep.txt", "2");
  ::chmod(drive.host("root/sub").c_str(), 0750);  // the subfolder's own attributes
  auto got = readUntil(*w, false, 1);
  EXPECT_EQ(got[0], (records::value_type{FILE_ACTION_MODIFIED, "sub"}));
  for (auto& r : got) EXPECT_EQ(r.second, "sub");
}

TEST_F(DirChangesTest, RecordsBeyondTheBufferAreError1022) {
  fs::create_directories(drive.host("root"));
  auto w = openDirChanges(drive.win("root")).value();
  ASSERT_TRUE(w->read(false, kFilter, 64));  // room for two short records
  // A record for "f0" takes 12 + 4 = 16 bytes, so the five creations need at least 80 bytes, more
  // than one 64-byte read holds.
  for (int i = 0; i < 5; i++) drive.write("root/f" + std::to_string(i), "");
  ASSERT_TRUE(w->wait(ctx, 60s));
  auto r = w->result(ctx);
  // The first batch may fit; the overflow is reported by the read it happens in.
  while (r) {
    ASSERT_TRUE(w->read(false, kFilter, 64));
    ASSERT_TRUE(w->wait(ctx, 60s));
    r = w->result(ctx);
  }
  EXPECT_TRUE(r.error().is(errNotifyEnumDir()));
}

TEST_F(DirChangesTest, WaitTimesOutOnTheContextsClockAndCancelCompletesTheRead) {
  fs::create_directories(drive.host("root"));
  auto w = openDirChanges(drive.win("root")).value();
  ASSERT_TRUE(w->read(false, kFilter, 65536));
  base::fakeClock clock;
  auto fctx = base::context::background(clock);
  std::jthread mover([&] {
    // Advancing before the wait has registered its timer would not end that wait, so the thread
    // first waits for one pending timer.
    ASSERT_TRUE(clock.waitForPending(1));
    clock.advance(500ms);
  });
  EXPECT_FALSE(w->wait(fctx, 500ms));  // WAIT_TIMEOUT
  mover.join();
  w->cancel();
  // The clock no longer moves, yet the wait answers true because the cancel completed the read.
  EXPECT_TRUE(w->wait(fctx, 500ms));
  auto r = w->result(fctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errOperationAborted()));
  // The next read works again.
  ASSERT_TRUE(w->read(false, kFilter, 65536));
  drive.write("root/after", "");
  ASSERT_TRUE(w->wait(fctx, 500ms) || w->wait(ctx, 60s));
  EXPECT_EQ(parse(w->result(ctx).value()).front(), (records::value_type{1, "after"}));
}

TEST_F(DirChangesTest, OpenIsJudgedAndMissingFoldersRefused) {
  fs::create_directories(drive.host("locked"));
  // A protected DACL with no entries grants nobody access, so the open must fail as a permission
  // error, apart from the not-exist error of a missing folder.
  ASSERT_TRUE(setFileSDDL(drive.win("locked"), "D:P"));
  auto locked = openDirChanges(drive.win("locked"));
  ASSERT_FALSE(locked);
  EXPECT_TRUE(base::isPermission(locked.error()));
  EXPECT_TRUE(base::isNotExist(openDirChanges(drive.win("nope")).error()));
}

TEST(NotifyRecords, LayoutAndAlignment) {
  std::string b = notifyRecords({{1, "ab"}, {2, "c\xc3\xa9"}});
  // 12 + 4 bytes of name, then 12 + 4 (two units), offsets on 4-byte boundaries.
  ASSERT_EQ(b.size(), 32u);
  uint32_t next;
  std::memcpy(&next, b.data(), 4);
  EXPECT_EQ(next, 16u);
  EXPECT_EQ(parse(b), (records{{1, "ab"}, {2, "c\xc3\xa9"}}));
}

}  // namespace
}  // namespace halvarine::platform
