/*
 * Checks the path functions against tables of inputs and expected results. The text functions need
 * nothing but the process environment, while the pattern tests run over a real tree that a fixture
 * builds anew for each test and maps as drive T:. Expected lists are compared in order, so they
 * pin the sorting as well as the matching.
 */
#include "internal/agent/plan/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/agent/plan/plan.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent {
namespace {

// The variables are set for the whole process and stay set after the test.
TEST(ExpandEnv, ReferencesBetweenPercentSigns) {
  ::setenv("HALV_T_ROOT", "C:\\Windows", 1);
  ::setenv("HALV_T(x86)", "C:\\Program Files (x86)", 1);
  ::setenv("HALV_T_EMPTY", "", 1);
  ::unsetenv("HALV_T_UNSET");
  struct testCase {
    std::string in, out;
  };
  // An unset reference uses up its closing percent, so in "%HALV_T_UNSET%HALV_T_ROOT%" the second
  // name has no opening one and stays text. In "%1%HALV_T_ROOT%" a digit cannot start a name, so
  // the second percent is free to open the reference.
  for (const auto& c : std::vector<testCase>{
           {"%HALV_T_ROOT%\\System32", "C:\\Windows\\System32"},
           {"%HALV_T(x86)%\\App", "C:\\Program Files (x86)\\App"},
           {"%HALV_T_UNSET%\\x", "%HALV_T_UNSET%\\x"},
           {"%HALV_T_EMPTY%\\x", "%HALV_T_EMPTY%\\x"},
           {"100% sure", "100% sure"},
           {"%1%HALV_T_ROOT%", "%1C:\\Windows"},
           {"%HALV_T_UNSET%HALV_T_ROOT%", "%HALV_T_UNSET%HALV_T_ROOT%"},
           {"%HALV_T_ROOT%%HALV_T_ROOT%", "C:\\WindowsC:\\Windows"},
           {"%HALV_T_ROOT", "%HALV_T_ROOT"},
           {"%%", "%%"},
       }) {
    EXPECT_EQ(expandEnv(c.in), c.out) << c.in;
  }
  // An item without a source has no paths; with one, references are expanded when the paths are
  // asked for.
  planItem it;
  EXPECT_TRUE(it.paths().empty());
  it.source = planSource{};
  it.source->paths = {"%HALV_T_ROOT%\\a", "rel"};
  EXPECT_EQ(it.paths(), (std::vector<std::string>{"C:\\Windows\\a", "rel"}));
}

TEST(SafeNames, ScheduleAndFileNames) {
  struct testCase {
    std::string id, sched, file;
  };
  // Characters count, not bytes: the two bytes of "\xc3\xa9" give one underscore, while the
  // invalid "\xff\xfe" gives one for each byte.
  for (const auto& c : std::vector<testCase>{
           {"pack:item-1_x", "pack:item-1_x", "pack_item-1_x"},
           {"a/b\\c d", "a_b_c_d", "a_b_c_d"},
           {"caf\xc3\xa9", "caf_", "caf_"},
           {"\xff\xfe", "__", "__"},
           {"\xe2\x82\xac:", "_:", "__"},
           {"", "", ""},
       }) {
    EXPECT_EQ(sanitizeName(c.id), c.sched) << c.id;
    EXPECT_EQ(fileSafeName(c.id), c.file) << c.id;
  }
}

TEST(VolumeName, DrivesAndShares) {
  EXPECT_EQ(volumeName("C:\\x"), "C:");
  EXPECT_EQ(volumeName("c:"), "c:");
  EXPECT_EQ(volumeName("\\\\srv\\share\\x"), "\\\\srv\\share");
  EXPECT_EQ(volumeName("\\\\srv\\share"), "\\\\srv\\share");
  // A single leading backslash names neither a drive nor a share.
  EXPECT_EQ(volumeName("\\x"), "");
  EXPECT_EQ(volumeName("rel\\x"), "");
}

class GlobFold : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("Data/App.cfg", "a");
    dir.write("Data/other.CFG", "b");
    dir.write("Data/notes.txt", "c");
    dir.write("Data/Sub One/deep.cfg", "d");
    dir.write("Data/Sub Two/deep.cfg", "e");
    dir.write("Data/br[1]/x.log", "f");
    dir.write("Data/.hidden.cfg", "g");
    // A wildcard takes names from the folder listing without a stat, so the link with no target is
    // still expected under "*.CFG".
    std::filesystem::create_symlink(dir.host("missing"), dir.host("Data/dangling.cfg"));
  }
  platform::testutil::mappedDir dir{'T'};
};

TEST_F(GlobFold, MixedCaseTree) {
  struct testCase {
    std::string pattern;
    bool literalBracket;
    std::vector<std::string> want;
  };
  // Order is by bytes: "." before capitals before small letters, hence "Sub One" ahead of
  // "notes.txt". Typed spelling survives in literal components ("t:\DATA") and disk spelling in
  // matched ones ("App.cfg"). "[^a-o]*.txt" finds nothing because "notes.txt" starts with a letter
  // inside the excluded range.
  std::vector<testCase> cases = {
      {"T:\\Data\\*.CFG",
       false,
       {"T:\\Data\\.hidden.cfg", "T:\\Data\\App.cfg", "T:\\Data\\dangling.cfg", "T:\\Data\\other.CFG"}},
      {"t:/DATA/a*.cfg", false, {"t:\\DATA\\App.cfg"}},
      {"T:\\data\\sub*\\DEEP.cfg", false, {"T:\\data\\Sub One\\DEEP.cfg", "T:\\data\\Sub Two\\DEEP.cfg"}},
      {"T:\\Data\\Sub ?wo\\*", false, {"T:\\Data\\Sub Two\\deep.cfg"}},
      {"T:\\Data\\[ns]*", false, {"T:\\Data\\Sub One", "T:\\Data\\Sub Two", "T:\\Data\\notes.txt"}},
      {"T:\\Data\\[^a-o]*.txt", false, {}},
      {"T:\\Data\\br[1]\\*.log", true, {"T:\\Data\\br[1]\\x.log"}},
      {"T:\\Data\\br[[]1]\\*.log", false, {"T:\\Data\\br[1]\\x.log"}},
      {"T:\\Data\\br[1*\\*.log", true, {"T:\\Data\\br[1]\\x.log"}},
      {"T:\\Missing\\*.cfg", false, {}},
      {"T:\\Data\\.\\sub one\\..\\*.txt", false, {"T:\\Data\\notes.txt"}},
      {"T:\\Data\\[", false, {}},
      // Without a wildcard the pattern comes back as it is, not checked.
      {"T:\\Nowhere\\x.cfg", false, {"T:\\Nowhere\\x.cfg"}},
      {"T:\\Data\\br[1]", true, {"T:\\Data\\br[1]"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globFold(c.pattern, c.literalBracket), c.want) << c.pattern;
  }
}

TEST_F(GlobFold, NoComponentIsExpandedPastTheLimit) {
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 6; ++f) dir.write("Wide/d" + std::to_string(d) + "/f" + std::to_string(f) + ".cfg", "x");
  // Six folders of six files give 36 paths when no limit bites.
  EXPECT_EQ(globFold("T:\\Wide\\*\\*.cfg").size(), 36u);
  // With a limit of 4 the folder step keeps d0 to d3, then d0 alone fills the result.
  EXPECT_EQ(globFold("T:\\Wide\\*\\*.cfg", false, 4),
            (std::vector<std::string>{"T:\\Wide\\d0\\f0.cfg", "T:\\Wide\\d0\\f1.cfg", "T:\\Wide\\d0\\f2.cfg",
                                      "T:\\Wide\\d0\\f3.cfg"}));
  // The folders are bounded as the files are: three folders give their f5, the rest are not read.
  EXPECT_EQ(globFold("T:\\Wide\\d*\\f5.cfg", false, 3),
            (std::vector<std::string>{"T:\\Wide\\d0\\f5.cfg", "T:\\Wide\\d1\\f5.cfg", "T:\\Wide\\d2\\f5.cfg"}));
}

}  // namespace
}  // namespace halvarine::agent
