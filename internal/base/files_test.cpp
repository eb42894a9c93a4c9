// The durable writer and the bounded reader, on both targets: what the contract says where Linux
// and Windows have the same cases (a leftover taken over, a folder in the way, a missing folder,
// the limit). files_posix_test.cpp holds what only Linux has (modes, links, devices, FIFOs).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::base {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::tempDir;

// Runs all six pairs of mode and leftover, each in a fresh folder so no pair sees another's files.
TEST(WriteDurable, EveryModeReplacesTheWholeAndTakesOverALeftover) {
  for (writeMode mode : {writeMode::flushedMove, writeMode::unflushedMove, writeMode::inPlace}) {
    for (leftover existing : {leftover::reuse, leftover::replace}) {
      SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " existing " << int(existing));
      tempDir d;
      std::string p = d / "state.json";
      ASSERT_TRUE(d.write("state.json", "old old old old"));
      ASSERT_TRUE(d.write("state.json.tmp", "leftover leftover leftover"));
      ASSERT_TRUE(writeDurable(p, "new\n", mode, 0600, {}, existing));
      EXPECT_EQ(readFile(p), "new\n");  // whole, shorter than before, the line feed as it was
      // The moving modes reuse or replace the leftover and then rename it away. In place never
      // touches the temporary name, so the leftover is still there.
      EXPECT_EQ(fs::exists(p + ".tmp"), mode == writeMode::inPlace);
      ASSERT_TRUE(writeDurable(d / "empty", "", mode, 0600, {}, existing));
      EXPECT_EQ(readFile(d / "empty"), "");
    }
  }
}

TEST(WriteDurable, FailuresLeaveTheOldFile) {
  // Each case puts a folder in the way: at the temporary name, so that creating the file fails, or
  // at the path itself, so that the data are written and only the move fails.
  const struct {
    const char* name;
    writeMode mode;
    bool tmpFolder, pathFolder;
    int errnum;
  } cases[] = {
      {"create", writeMode::flushedMove, true, false, EISDIR},
      {"move", writeMode::flushedMove, false, true, EISDIR},
      {"move unflushed", writeMode::unflushedMove, false, true, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir d;
    std::string p = d / "f", tmp = p + ".tmp";
    if (c.pathFolder) {
      fs::create_directories(d / "f/inside");
    } else {
      ASSERT_TRUE(d.write("f", "old"));
    }
    if (c.tmpFolder) fs::create_directory(tmp);
    auto r = writeDurable(p, "new data", c.mode, 0600, "C:\\data\\f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errnum(), c.errnum) << r.error().text();
    // Holds for both kinds of failure, since a move error names the temporary file as well as the
    // path, both in the caller's own form.
    EXPECT_NE(r.error().text().find("C:\\data\\f.tmp"), std::string::npos) << r.error().text();
    if (c.pathFolder) {
      // The move comes after the write and close, so its failure loses no data.
      EXPECT_EQ(readFile(tmp), "new data");  // the complete temporary file stays
    } else {
      EXPECT_EQ(readFile(p), "old");
    }
  }
  tempDir d;
  // Missing parent folders are not created. Opening the temporary file fails, and the errno
  // survives in the cause for isNotExist to find.
  auto r = writeDurable(d / "no/such/f", "x", writeMode::flushedMove);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
}

TEST(ReadBounded, WholeRegularFilesOnlyAndNeverMoreThanTheLimit) {
  tempDir d;
  ASSERT_TRUE(d.write("ten", "0123456789"));
  ASSERT_TRUE(d.write("empty", ""));
  fs::create_directory(d / "folder");
  // The limit is inclusive: ten bytes pass at 10 and are refused at 9, and an empty file passes at
  // 0 because no byte is read. An errnum of 0 marks a case that must succeed.
  const struct {
    const char* name;
    int64_t limit;
    std::string want;
    int errnum;
  } cases[] = {
      {"ten", 10, "0123456789", 0}, {"ten", 1 << 20, "0123456789", 0}, {"ten", 9, "", EFBIG},
      {"empty", 0, "", 0},          {"folder", 100, "", EINVAL},       {"missing", 100, "", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readBounded(d / c.name, c.limit, std::string("C:\\data\\") + c.name);
    if (c.errnum == 0) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errnum(), c.errnum) << r.error().text();
      EXPECT_NE(r.error().text().find(std::string("C:\\data\\") + c.name), std::string::npos);
    }
  }
  // The explicit length 2 keeps the NUL in the name. Cut at the NUL, the path would be that of the
  // existing file "ten" and the read would succeed, so EINVAL shows the name was refused before
  // opening.
  EXPECT_EQ(readBounded(std::string(d / "ten") + std::string("\0x", 2), 100).error().errnum(), EINVAL);
}

}  // namespace
}  // namespace halvarine::base
