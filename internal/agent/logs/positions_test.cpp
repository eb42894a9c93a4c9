/*
 * Runs the position logic over real files and compares the lines shipped, the notes and the
 * partial mark with what each kind of rotation should give. A small bench plays the item's run: it
 * loads the offsets file, reads through its own line reader, prunes and saves, so positions pass
 * from one run to the next only through that file. Tests alternate file changes with runs and
 * clear the recorded output where only the latest run matters. The lines l0 to l9 take three bytes
 * each with their newline, which makes the offsets easy to follow.
 */
#include "internal/agent/logs/positions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/agent/core/access.h"
#include "internal/agent/core/fileutil.h"
#include "internal/platform/fs.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;

// One log reader item over T:\logs\app.log with a reader that takes whole lines, run after run
// as the item's run drives the positions, its offsets kept in the offsets file between runs.
class rotationBench {
 public:
  rotationBench() { fs::create_directories(drive_.host("logs")); }

  std::string host(std::string_view name) const { return drive_.host("logs/" + std::string(name)); }
  std::string win(std::string_view name) const { return drive_.win("logs\\" + std::string(name)); }
  void append(std::string_view name, std::string_view text) const {
    std::ofstream(host(name), std::ios::app | std::ios::binary) << text;
  }
  void lines(std::string_view name, int from, int to) const {
    for (int i = from; i <= to; ++i) append(name, "l" + std::to_string(i) + "\n");
  }
  void rename(std::string_view from, std::string_view to) const { fs::rename(host(from), host(to)); }
  void mtime(std::string_view name, int64_t sec) const {
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, host(name).c_str(), ts, 0);
  }

  // One run: the positions loaded, the item's file read when it exists, pruned and saved.
  void run() {
    auto loaded = loadLogOffsets(offsetsFile());
    state = loaded.state;
    idSet seen;
    logReadOps ops{
        [&](const std::string& p, int64_t off) { return read(p, off); },
        [&](std::string t) { notes.push_back(std::move(t)); },
        [&](std::string_view r) {
          // Later reasons are dropped; the first one stands.
          if (partial.empty()) partial = r;
        },
    };
    const std::string p = win("app.log");
    auto st = platform::statPath(p);
    // Returning here leaves the stored positions unpruned, so a file gone for one run can still be
    // followed up by the next.
    if (!st) {
      if (state == offsetsState::absent) (void)writeFileAtomic(offsetsFile(), "{}", 0600);
      return;
    }
    readFromPosition(loaded.offsets, state, seen, p, st->st_size, logFileID(p), ops);
    prune(loaded.offsets, p);
    offsets = loaded.offsets;
    // Saving comes after the read and the pruning, as the next run takes its positions from this
    // file alone.
    ASSERT_TRUE(writeFileAtomic(offsetsFile(), offsetsJSON(offsets), 0600));
  }

  std::string offsetsFile() const { return drive_.win("item.json"); }

  std::vector<std::string> shipped;
  std::vector<std::string> notes;
  std::string partial;
  offsetsState state = offsetsState::absent;
  logOffsets offsets;

 private:
  // Ships the whole lines from off up to the last newline and leaves a cut line for later. For l1,
  // l2 and an unfinished l3 the file has 8 bytes with its last newline at index 5: from off 3 it
  // ships l2 and returns off 6, size 8.
  logReadOps::result read(const std::string& p, int64_t off) {
    auto data = readRegular(p, 1 << 20);
    if (!data) return {};
    size_t end = data->rfind('\n');
    // Without a newline at or after off there is no whole line; the read still succeeds and off
    // stays as it was.
    if (end == std::string::npos || size_t(off) > end) return {off, int64_t(data->size()), true};
    std::string_view text = std::string_view(*data).substr(size_t(off), end + 1 - size_t(off));
    for (size_t s = 0; s < text.size();) {
      size_t e = text.find('\n', s);
      shipped.emplace_back(text.substr(s, e - s));
      s = e + 1;
    }
    return {int64_t(end + 1), int64_t(data->size()), true};
  }

  platform::testutil::platformRootDir root_;
  platform::testutil::mappedDir drive_;
};

std::vector<std::string> range(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back("l" + std::to_string(i));
  return v;
}

TEST(Positions, FirstRunsStartAtTheEndOrAtTheStart) {
  rotationBench b;
  b.run();  // no file: "{}" so that a file made later is read whole
  EXPECT_EQ(*readRegular(b.offsetsFile(), 100), "{}");
  b.lines("app.log", 1, 2);
  b.run();
  EXPECT_EQ(b.shipped, range(1, 2));

  rotationBench big;
  std::string tenMB(10 << 20, 'x');
  big.append("app.log", tenMB + "\n");
  big.run();
  EXPECT_TRUE(big.shipped.empty());
  const logPos& p = big.offsets.at(big.win("app.log"));
  // The 10 MiB of text and its newline are marked as consumed without being shipped, so off equals
  // size.
  EXPECT_EQ(p.off, (10 << 20) + 1);
  EXPECT_EQ(p.size, p.off);
  EXPECT_EQ(p.head_len, 1024);
  EXPECT_EQ(p.head.size(), 32u);
  EXPECT_EQ(p.id, logFileID(big.win("app.log")));
}

TEST(Positions, UnreadableOffsetsFileRestartsAtTheEnds) {
  rotationBench b;
  b.lines("app.log", 1, 2);
  // Empty text is not a JSON object, so the state is unreadable and both lines are passed over.
  ASSERT_TRUE(writeFileAtomic(b.offsetsFile(), "", 0600));
  b.run();
  EXPECT_EQ(b.state, offsetsState::unreadable);
  EXPECT_TRUE(b.shipped.empty());
  ASSERT_TRUE(writeFileAtomic(b.offsetsFile(), R"({"T:\\logs\\app.log": {"off": "x"}})", 0600));
  EXPECT_EQ(loadLogOffsets(b.offsetsFile()).state, offsetsState::unreadable);
  // An unknown member is ignored on loading and does not come back when the offsets are written.
  ASSERT_TRUE(writeFileAtomic(b.offsetsFile(), R"({"a": {"off": 3, "later": true}})", 0600));
  auto l = loadLogOffsets(b.offsetsFile());
  EXPECT_EQ(l.state, offsetsState::loaded);
  EXPECT_EQ(l.offsets.at("a").off, 3);
  EXPECT_EQ(offsetsJSON(l.offsets), R"({"a":{"off":3}})");
}

// Rotations by hand between two runs: what ships, what is noted, and the partial mark.
TEST(Positions, RotationsByHand) {
  struct tc {
    const char* name;
    std::function<void(rotationBench&)> rotate;  // after l1..l2 were read and l3 completed
    std::vector<std::string> shipped;            // by the run after the rotation
    std::vector<std::string> notes;
    std::string partial;
  };
  const std::vector<tc> cases = {
      {"rename and create",
       [](rotationBench& b) {
         // The rename carries the identity along, so app.log.1 is found by it and read on from
         // offset 9.
         b.rename("app.log", "app.log.1");
         b.lines("app.log", 4, 4);
       },
       {"l3", "l4"},
       {"app.log: rotated, finished the rest of app.log.1"},
       ""},
      {"copy and truncate",
       [](rotationBench& b) {
         // The copy has a new identity, while app.log keeps its own and shrinks to 3 bytes, below
         // the 9 consumed. The copy is then found by the digest of those 9 bytes.
         fs::copy_file(b.host("app.log"), b.host("app.log.1"));
         fs::resize_file(b.host("app.log"), 0);
         b.lines("app.log", 4, 4);
       },
       {"l3", "l4"},
       {"app.log: rotated, finished the rest of app.log.1"},
       ""},
      {"truncate",
       [](rotationBench& b) {
         fs::resize_file(b.host("app.log"), 0);
         b.lines("app.log", 4, 4);
       },
       {"l4"},
       {"app.log: rotated or truncated and the previous file was not found; restarting at 0, its unread end is lost"},
       "partial_coverage"},
      {"delete and recreate",
       [](rotationBench& b) {
         // Even if the new file were given the old identity, its 3 bytes would fall short of the 9
         // consumed.
         fs::remove(b.host("app.log"));
         b.lines("app.log", 4, 4);
       },
       {"l4"},
       {"app.log: rotated or truncated and the previous file was not found; restarting at 0, its unread end is lost"},
       "partial_coverage"},
      {"compressed only",
       [](rotationBench& b) {
         b.rename("app.log", "app.log.1.gz");
         b.lines("app.log", 4, 4);
       },
       {"l4"},
       {"app.log: rotated or truncated and the previous file was not found; restarting at 0, its unread end is lost"},
       "partial_coverage"},
      {"six rotations",
       [](rotationBench& b) {
         const char* names[] = {"app.log.a", "app.log.b", "app.log.c", "app.log.d", "app.log.e", "app.log.f"};
         for (int i = 0; i < 6; ++i) {
           // Each turn moves the current file away and starts a new one: a holds l0 to l3, b to f
           // hold l10 to l14, and app.log ends with l15. The files b to e fill the limit of four,
           // so l14 in f is not shipped.
           b.rename("app.log", names[i]);
           // Times one second apart fix the order of reading, whatever the speed of the test.
           b.mtime(names[i], 1'700'000'000 + i);
           b.lines("app.log", 10 + i, 10 + i);
         }
       },
       {"l3", "l10", "l11", "l12", "l13", "l15"},
       {"app.log: rotated, finished the rest of app.log.a", "app.log: rotated again, read app.log.b written in between",
        "app.log: rotated again, read app.log.c written in between",
        "app.log: rotated again, read app.log.d written in between",
        "app.log: rotated again, read app.log.e written in between",
        "app.log: rotated more than 5 times since the last run; the files in between beyond that were not read"},
       "partial_coverage"},
      {"same length, new head",
       [](rotationBench& b) {
         fs::resize_file(b.host("app.log"), 0);
         // The nine new bytes equal the nine consumed in number, so neither identity nor size
         // shows the change and only the head digest does.
         b.append("app.log", "m1\nm2\nm3\n");
       },
       {"m1", "m2", "m3"},
       {"app.log: rotated or truncated and the previous file was not found; restarting at 0, its unread end is lost"},
       "partial_coverage"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    rotationBench b;
    // Gives the first run something to mark at its end, so l0 is not shipped: off is 3, then 9
    // after l1 and l2.
    b.lines("app.log", 0, 0);
    b.run();  // first run: marked at the end
    b.lines("app.log", 1, 2);
    b.append("app.log", "l3");  // a line still being written: its bytes are left unread
    b.run();
    ASSERT_EQ(b.shipped, range(1, 2));
    b.append("app.log", "\n");
    c.rotate(b);
    b.shipped.clear();
    b.run();
    EXPECT_EQ(b.shipped, c.shipped);
    EXPECT_EQ(b.notes, c.notes);
    EXPECT_EQ(b.partial, c.partial);
    // Nothing is read twice at the next run.
    b.shipped.clear();
    b.notes.clear();
    b.run();
    EXPECT_TRUE(b.shipped.empty());
    EXPECT_TRUE(b.notes.empty()) << b.notes.front();
  }
}

TEST(Positions, SameLengthRewriteWithNothingUnreadIsNotNoted) {
  rotationBench b;
  b.run();
  b.lines("app.log", 1, 3);
  b.run();
  fs::resize_file(b.host("app.log"), 0);
  // Off and size both stood at 9, so nothing unread is lost and no note is due, though the new
  // head still forces a restart at 0.
  b.append("app.log", "m1\nm2\nm3\n");
  b.shipped.clear();
  b.run();
  EXPECT_EQ(b.shipped, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_TRUE(b.notes.empty());
}

// The agent stopped between the rename and the new file: a run finds no file and keeps the
// positions; the run after finishes the rotated file and reads the new one.
TEST(Positions, RestartInMidRotation) {
  rotationBench b;
  b.run();
  b.lines("app.log", 1, 2);
  b.run();
  b.lines("app.log", 3, 3);
  b.rename("app.log", "app.log.1");
  b.run();
  b.lines("app.log", 4, 4);
  b.shipped.clear();
  b.run();
  EXPECT_EQ(b.shipped, (std::vector<std::string>{"l3", "l4"}));
  EXPECT_EQ(b.notes, (std::vector<std::string>{"app.log: rotated, finished the rest of app.log.1"}));
}

TEST(Positions, PruneKeepsPatternMatchesAndFilesThatRemain) {
  rotationBench b;
  b.lines("app.log.1", 1, 1);
  logOffsets o = {{b.win("app.log"), {}},
                  {b.win("app.log.1"), {}},
                  {b.win("gone.log.2"), {}},
                  {b.win("app-x.log"), {}},
                  {b.win("other.log"), {}}};
  prune(o, b.win("app*.log"));
  std::vector<std::string> kept;
  for (const auto& [p, _] : o) kept.push_back(p);
  // app-x.log stays by the pattern without existing, app.log.1 by existing without matching. The
  // order is that of the map, where the hyphen sorts before the dot.
  EXPECT_EQ(kept, (std::vector<std::string>{b.win("app-x.log"), b.win("app.log"), b.win("app.log.1")}));
  logOffsets bad = {{b.win("x"), {}}};
  prune(bad, "[");  // a malformed pattern matches nothing
  EXPECT_TRUE(bad.empty());
}

// Rotations as logrotate makes them: rename and create, copytruncate, and dateext with compress.
TEST(Positions, RotationsByLogrotate) {
  struct tc {
    const char* options;
    std::vector<std::string> shipped;
    std::string partial;
  };
  // Compressing at once leaves only a .gz name, so the unread l3 is lost; delaycompress keeps the
  // latest rotated file plain until the next rotation.
  const tc cases[] = {
      {"create", {"l3", "l4"}, ""},
      {"copytruncate", {"l3", "l4"}, ""},
      {"create\n  dateext\n  compress", {"l4"}, "partial_coverage"},
      {"create\n  compress\n  delaycompress", {"l3", "l4"}, ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.options);
    rotationBench b;
    b.run();
    b.lines("app.log", 1, 2);
    b.append("app.log", "l3");
    b.run();
    b.append("app.log", "\n");
    // The name does not begin with app.log, so the configuration is not taken for a rotated file
    // in the same folder.
    std::string conf = b.host("rotate.conf");
    std::ofstream(conf) << b.host("app.log") << " {\n  rotate 8\n  " << c.options << "\n}\n";
    ::chmod(conf.c_str(), 0644);
    // The -f option rotates although nothing is due, and -s keeps logrotate's state file inside
    // the test's own directory.
    std::string cmd = "/usr/sbin/logrotate -f -s " + b.host("rotate.state") + " " + conf;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    b.lines("app.log", 4, 4);
    b.shipped.clear();
    b.run();
    EXPECT_EQ(b.shipped, c.shipped);
    EXPECT_EQ(b.partial, c.partial);
  }
}

}  // namespace
}  // namespace halvarine::agent
