/*
 * Runs walkRoot over small trees built on a mapped drive and compares the sequence of visits. A
 * recorder writes down each visit, with marks for folders and errors, and gives back the verdict a
 * test chose, so that both the order and the effect of a verdict show in one list of strings.
 * Several tests share the layout made by tree; the listing failure is provoked with a folder read
 * hook that fails the read after a given number of names.
 */
#include "internal/agent/files/walk.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
using platform::testutil::mappedDir;

// What a visitor saw: the path, "/" after a folder, " !" after a visit that came with an error.
struct recorder {
  std::vector<std::string> seen;
  // The verdict for a path, go on for the rest.
  std::function<walkVerdict(const std::string&)> answer = [](const std::string&) { return walkVerdict::goOn; };

  walkVisitor visitor() {
    return [this](const std::string& p, const walkEntry* e, const base::Error* err) -> base::Result<walkVerdict> {
      // Noted before answer is asked, so that answer can look at seen.back() to tell a folder's
      // second visit from its first.
      seen.push_back(p + (e && e->folder ? "/" : "") + (err ? " !" : ""));
      return answer(p);
    };
  }
};

// Nine paths lie under root, itself included. The names mix upper and lower case to tell byte
// order from an order that ignores case, and the links point to a sibling folder, a file and a
// folder outside the root.
void tree(const mappedDir& d) {
  d.write("root/B.txt", "b");
  d.write("root/a.txt", "a");
  d.write("root/sub/z", "z");
  d.write("root/sub/A", "A");
  d.write("elsewhere/x", "x");
  fs::create_symlink(d.host("root/sub"), d.host("root/link"));
  fs::create_symlink(d.host("root/B.txt"), d.host("root/flink"));
  fs::create_symlink(d.host("elsewhere"), d.host("root/sub/out"));
}

// B.txt comes before a.txt because 'B' is 0x42 and 'a' is 0x61. The links carry no "/" and nothing
// is listed below them, so elsewhere/x does not show up.
TEST(WalkRoot, DepthFirstInByteOrderWithoutEnteringLinks) {
  mappedDir d;
  tree(d);
  recorder r;
  ASSERT_TRUE(walkRoot(d.win("root"), r.visitor()));
  std::string t = d.win("root");
  EXPECT_EQ(r.seen, (std::vector<std::string>{t + "/", t + "\\B.txt", t + "\\a.txt", t + "\\flink", t + "\\link",
                                              t + "\\sub/", t + "\\sub\\A", t + "\\sub\\out", t + "\\sub\\z"}));
}

// The spelling of the root is kept too: "t:\JUNCTION" reads the tree of root, yet its paths start
// with "t:\JUNCTION". Index 5 is sub, after the root, B.txt, a.txt, flink and link.
TEST(WalkRoot, ALinkInTheRootsOwnPathIsFollowedAndShownUnderTheRootAsGiven) {
  mappedDir d;
  tree(d);
  fs::create_symlink(d.host("root"), d.host("junction"));
  struct testCase {
    std::string root;
  } cases[] = {{"t:\\JUNCTION"}, {"t:\\ROOT"}, {d.win("junction")}};
  for (const auto& c : cases) {
    recorder r;
    ASSERT_TRUE(walkRoot(c.root, r.visitor()));
    ASSERT_EQ(r.seen.size(), 9u) << c.root;
    EXPECT_EQ(r.seen[0], c.root + "/");
    EXPECT_EQ(r.seen[1], c.root + "\\B.txt");
    EXPECT_EQ(r.seen[5], c.root + "\\sub/");
  }
}

TEST(WalkRoot, VerdictsAndErrors) {
  mappedDir d;
  tree(d);
  std::string t = d.win("root");
  struct testCase {
    const char* name;
    std::string at;
    walkVerdict verdict;
    std::vector<std::string> seen;
  } cases[] = {
      {"a folder skipped is not entered",
       t + "\\sub",
       walkVerdict::skipFolder,
       {t + "/", t + "\\B.txt", t + "\\a.txt", t + "\\flink", t + "\\link", t + "\\sub/"}},
      {"a file skipping ends its folder",
       t + "\\sub\\A",
       walkVerdict::skipFolder,
       {t + "/", t + "\\B.txt", t + "\\a.txt", t + "\\flink", t + "\\link", t + "\\sub/", t + "\\sub\\A"}},
      {"stop ends the walk", t + "\\a.txt", walkVerdict::stop, {t + "/", t + "\\B.txt", t + "\\a.txt"}},
      {"the root skipped", t, walkVerdict::skipFolder, {t + "/"}},
  };
  for (const auto& c : cases) {
    recorder r;
    r.answer = [&](const std::string& p) { return p == c.at ? c.verdict : walkVerdict::goOn; };
    EXPECT_TRUE(walkRoot(t, r.visitor())) << c.name;
    EXPECT_EQ(r.seen, c.seen) << c.name;
  }
  // The visitor's own error ends the walk with it.
  auto st = walkRoot(t, [&](const std::string& p, const walkEntry*, const base::Error*) -> base::Result<walkVerdict> {
    if (p == t + "\\a.txt") return base::fail("visitor says no");
    return walkVerdict::goOn;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "visitor says no");
  // A root that cannot be examined reaches the visitor as an error, without an entry.
  recorder missing;
  EXPECT_TRUE(walkRoot(d.win("nothing"), missing.visitor()));
  EXPECT_EQ(missing.seen, (std::vector<std::string>{d.win("nothing") + " !"}));
}

TEST(WalkRoot, AFolderWhoseListingFailsIsVisitedAgainWithTheError) {
  mappedDir d;
  // 1030 names are six more than one batch of 1024, so the listing needs a second read, the one
  // that fails.
  for (int i = 0; i < 1030; ++i) d.write("root/big/f" + std::to_string(10000 + i), "");
  d.write("root/zz", "");
  std::string t = d.win("root");
  // The second batch of the big folder fails: the first 1024 names were read.
  auto prev = platform::setFolderReadHook(
      [](std::string_view p, size_t given) { return std::string_view(p).ends_with("big") && given >= 1024 ? EIO : 0; });
  for (auto verdict : {walkVerdict::goOn, walkVerdict::skipFolder, walkVerdict::stop}) {
    recorder r;
    r.answer = [&](const std::string& p) {
      // The first visit of big has to go on, otherwise the folder would not be listed and the
      // error not met.
      return p == t + "\\big" && r.seen.back().ends_with(" !") ? verdict : walkVerdict::goOn;
    };
    EXPECT_TRUE(walkRoot(t, r.visitor()));
    ASSERT_GE(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[1], t + "\\big/");
    EXPECT_EQ(r.seen[2], t + "\\big/ !");
    // Going on gives 3 visits (root, big, big with the error), the 1024 names already read and zz,
    // 1028 in all; skipping leaves out the names but still reaches zz, which makes 4; stopping
    // ends at 3.
    size_t want = verdict == walkVerdict::goOn ? 3 + 1024 + 1 : verdict == walkVerdict::skipFolder ? 4 : 3;
    EXPECT_EQ(r.seen.size(), want);
  }
  platform::setFolderReadHook(prev);
}

TEST(WalkRoot, EntryInformationOnRequest) {
  mappedDir d;
  d.write("root/f", "12345");
  fs::create_symlink(d.host("root/f"), d.host("root/l"));
  std::vector<std::pair<std::string, walkEntry::info>> infos;
  ASSERT_TRUE(walkRoot(d.win("root"), [&](const std::string& p, const walkEntry* e, const base::Error*) {
    auto i = e->stat();
    EXPECT_TRUE(i) << p;
    if (i) infos.emplace_back(e->name, *i);
    return base::Result<walkVerdict>(walkVerdict::goOn);
  }));
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_TRUE(S_ISDIR(infos[0].second.mode));
  EXPECT_EQ(infos[0].second.attributes, platform::kFileAttributeDirectory);
  EXPECT_EQ(infos[1].first, "f");
  EXPECT_EQ(infos[1].second.size, 5);
  // The information is the link's own, not that of the file it points to.
  EXPECT_TRUE(S_ISLNK(infos[2].second.mode));
  EXPECT_EQ(infos[2].second.attributes, platform::kFileAttributeReparsePoint);
}

}  // namespace
}  // namespace halvarine::agent
