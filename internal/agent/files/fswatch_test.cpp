#include "internal/agent/files/fswatch.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/plan/reruns.h"
#include "internal/platform/fs.h"
#include "internal/base/text.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testutil::fakeFileHost;

// A watcher over one drive folder of the test host, with the change callback's calls kept.
struct watchRig {
  fakeFileHost host;
  contentDigests digests{host};
  std::vector<std::vector<std::string>> calls;
  planItem item;

  watchRig() {
    item = testutil::metaItem("fw-1", {});
    item.kind = "file_watch";
  }
  std::string win(std::string_view rel = "") const { return host.drive().win(rel); }
  std::string hostPath(std::string_view rel) const { return host.drive().host(rel); }
  void write(std::string_view rel, std::string_view data) { host.drive().write(rel, data); }
  // Sets a file's modification time, so two writes of the same size can look alike.
  void setTime(std::string_view rel, int64_t t) {
    struct utimbuf u {
      t, t
    };
    ASSERT_EQ(::utime(hostPath(rel).c_str(), &u), 0);
  }
  // A watcher over the folders (recursive) or named files under the drive.
  std::unique_ptr<fsWatcher> watcher(std::vector<std::string> rels, bool recursive = true) {
    std::vector<std::string> paths;
    for (auto& r : rels) paths.push_back(win(r));
    item.source->paths = paths;
    item.source->recursive = recursive;
    fsWatchLayout layout;
    for (auto& p : paths) {
      if (dirExists(p)) {
        layout.roots.push_back(p);
      } else {
        layout.only.insert(pathKey(p));
        std::string dir = p.substr(0, p.rfind('\\'));
        if (std::find(layout.roots.begin(), layout.roots.end(), dir) == layout.roots.end()) {
          layout.roots.push_back(dir);
          layout.fileRoots.insert(dir);
        }
      }
    }
    layout.recursive = recursive;
    grant::Grant g;
    g.publisher = "kyv";
    return std::make_unique<fsWatcher>(
        host, digests, [this](const std::vector<std::string>& p) { calls.push_back(p); }, item,
        watchParamsOf(item, paths), paths, layout, snapshotPath(host, item), g);
  }
  // Builds, loads and reconciles with "start": what a watch does when it starts.
  std::unique_ptr<fsWatcher> start(std::vector<std::string> rels, bool recursive = true) {
    fs::create_directories(host.dataDir() + "/fswatch");
    auto w = watcher(std::move(rels), recursive);
    w->loadSnapshot();
    w->reconcile("start");
    return w;
  }
  const bj::object& last() const { return host.emitted.back().data->as_object(); }
  const bj::array& lastChanges() const { return last().at("changes").as_array(); }
  // The changes of the last observation as "action path" lines, paths relative to the drive.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : lastChanges())
      out.push_back(std::string(c.at("action").as_string()) + " " +
                    std::string(c.at("path").as_string()).substr(win().size()));
    return out;
  }
};

TEST(FileWatchState, BaselineThenRestartReportsWhatChangedMeanwhile) {
  watchRig r;
  for (auto f : {"app/a.conf", "app/b.conf", "app/sub/c.conf"}) r.write(f, "v1");
  auto w = r.start({"app"});
  ASSERT_EQ(r.host.emitted.size(), 1u);
  EXPECT_EQ(r.last().at("baseline"), true);
  EXPECT_EQ(r.last().at("files"), 3);
  EXPECT_EQ(r.last().at("changes"), bj::array());
  EXPECT_EQ(r.last().at("why"), "start");
  EXPECT_TRUE(r.calls.empty());
  w.reset();

  r.write("app/b.conf", "version 2");
  auto again = r.start({"app"});
  EXPECT_EQ(r.last().at("baseline"), false);
  EXPECT_EQ(r.lines(), std::vector<std::string>{"modified app\\b.conf"});
  const auto& c = r.lastChanges()[0].as_object();
  EXPECT_EQ(c.at("size"), 9);
  EXPECT_FALSE(c.at("mtime").as_string().empty());
  EXPECT_TRUE(c.contains("sha256") || c.contains("hmac"));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0], std::vector<std::string>{r.win("app\\b.conf")});
  // Nothing changed since: a baselined watch reports null changes.
  again->reconcile("periodic");
  EXPECT_TRUE(r.last().at("changes").is_null());
  EXPECT_EQ(r.calls.size(), 1u);
}

TEST(FileWatchState, SameSizeAndTimeIsMissedExceptAfterTheRootWasReplaced) {
  watchRig r;
  r.write("app/a.conf", "aaaa");
  r.setTime("app/a.conf", 1'700'000'000);
  auto w = r.start({"app"});
  r.write("app/a.conf", "bbbb");
  r.setTime("app/a.conf", 1'700'000'000);
  w->reconcile("periodic");
  EXPECT_TRUE(r.last().at("changes").is_null());
  w->reconcile("root_replaced");
  EXPECT_EQ(r.lines(), std::vector<std::string>{"modified app\\a.conf"});
}

TEST(FileWatchState, LiveChangesMergeAsTheTableSays) {
  struct tc {
    std::string name;
    std::vector<std::pair<std::string, std::string>> records;  // path, action
    std::function<void(watchRig&)> disk;                       // the files as the flush finds them
    std::vector<std::string> want;
  };
  std::vector<tc> cases{
      {"added then removed: both, the addition bare",
       {{"app\\n.txt", "added"}, {"app\\n.txt", "removed"}},
       [](watchRig&) {},
       {"added app\\n.txt", "removed app\\n.txt"}},
      {"added then written: one addition with details",
       {{"app\\n.txt", "added"}, {"app\\n.txt", "modified"}},
       [](watchRig& r) { r.write("app/n.txt", "hello"); },
       {"added app\\n.txt"}},
      {"a rename: both names",
       {{"app\\a.conf", "renamed_from"}, {"app\\z.conf", "renamed_to"}},
       [](watchRig& r) { fs::rename(r.hostPath("app/a.conf"), r.hostPath("app/z.conf")); },
       {"renamed_from app\\a.conf", "renamed_to app\\z.conf"}},
      {"modified then removed: the removal",
       {{"app\\a.conf", "modified"}, {"app\\a.conf", "removed"}},
       [](watchRig& r) { fs::remove(r.hostPath("app/a.conf")); },
       {"removed app\\a.conf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watchRig r;
    r.write("app/a.conf", "v1");
    auto w = r.start({"app"});
    c.disk(r);
    for (auto& [p, a] : c.records) w->record(r.win(p), a);
    w->flush();
    EXPECT_EQ(r.lines(), c.want);
    EXPECT_EQ(r.last().at("reconciliation"), false);
    EXPECT_EQ(r.host.emitted.back().status, "ok");
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.back().size(), c.want.size());
  }
  // The details: an addition read at the flush; a removal and a rename's old name bare; the
  // rename's old name leaves the snapshot, so the next reconciliation reports nothing.
  watchRig r;
  r.write("app/a.conf", "v1");
  auto w = r.start({"app"});
  r.write("app/n.txt", "hello");
  fs::rename(r.hostPath("app/a.conf"), r.hostPath("app/z.conf"));
  w->record(r.win("app\\n.txt"), "added");
  w->record(r.win("app\\a.conf"), "renamed_from");
  w->record(r.win("app\\z.conf"), "renamed_to");
  w->flush();
  const auto& ch = r.lastChanges();
  EXPECT_EQ(ch[0].as_object().size(), 2u);  // renamed_from: path and action only
  EXPECT_EQ(ch[1].at("size"), 5);
  EXPECT_FALSE(ch[1].at("owner").as_string().empty());
  EXPECT_EQ(ch[2].at("size"), 2);
  w->reconcile("periodic");
  EXPECT_TRUE(r.last().at("changes").is_null());
  // A flush with nothing to report makes no observation.
  size_t n = r.host.emitted.size();
  w->flush();
  EXPECT_EQ(r.host.emitted.size(), n);
}

TEST(FileWatchState, AtMaxRecordsChangesAreDroppedAndAReconciliationCatchesUp) {
  watchRig r;
  r.item.max_records = 2;
  fs::create_directories(r.hostPath("app"));
  auto w = r.start({"app"});
  for (auto f : {"app/1", "app/2", "app/3"}) r.write(f, "x");
  for (auto f : {"app\\1", "app\\2", "app\\3"}) w->record(r.win(f), "added");
  w->record(r.win("app\\1"), "modified");  // at the cap even a merge is dropped
  size_t before = r.host.emitted.size();
  w->flush();
  ASSERT_EQ(r.host.emitted.size(), before + 2);
  const auto& flushed = r.host.emitted[before];
  EXPECT_EQ(flushed.status, "partial");
  EXPECT_EQ(flushed.reasonCode, "partial_coverage");
  EXPECT_EQ(flushed.data->at("overflow"), true);
  EXPECT_EQ(flushed.data->at("dropped"), 2);
  EXPECT_EQ(flushed.data->at("changes").as_array().size(), 2u);
  // The reconciliation: a walk of 3 files at MaxRecords 2 is cut; the third file, after the cut,
  // is not reported as added.
  EXPECT_EQ(r.last().at("why"), "overflow");
  EXPECT_EQ(r.host.emitted.back().status, "partial");
  EXPECT_EQ(r.host.emitted.back().reasonCode, "quota_exceeded");
  EXPECT_EQ(r.last().at("truncated"), true);
  EXPECT_TRUE(r.last().at("changes").is_null());
}

TEST(FileWatchState, ATruncatedWalkLeavesWhatLiesAfterTheCutAlone) {
  watchRig r;
  r.item.max_records = 2;
  for (auto f : {"app/a", "app/b", "app/c"}) r.write(f, "x");
  auto w = r.start({"app"});
  EXPECT_EQ(r.host.emitted.back().reasonCode, "quota_exceeded");
  EXPECT_EQ(r.last().at("files"), 2);
  // A new file after the cut: not added, by a walk nor by a live change; one before it is.
  r.write("app/d", "x");
  w->record(r.win("app\\d"), "added");
  w->flush();
  w->reconcile("periodic");
  EXPECT_TRUE(r.last().at("changes").is_null());
  fs::remove(r.hostPath("app/a"));
  w->reconcile("periodic");
  EXPECT_EQ(r.lines(), std::vector<std::string>{"removed app\\a"});
  // The cut survives a restart: a full snapshot brings its cutoff back.
  w.reset();
  auto again = r.start({"app"});
  EXPECT_TRUE(r.last().at("changes").is_null());
}

TEST(FileWatchState, DigestsClassesAndSizesByParameters) {
  struct tc {
    std::string name;
    std::optional<int64_t> hashMax;
    std::string content;
    bool digest;
  };
  for (const auto& c : std::vector<tc>{
           {"default bound", std::nullopt, "abc", true},
           {"no digests", 0, "abc", false},
           {"negative counts as 0", -5, "abc", false},
           {"larger than the bound", 2, "abc", false},
           {"an empty file", std::nullopt, "", true},
       }) {
    SCOPED_TRACE(c.name);
    watchRig r;
    r.host.setEngine(testutil::catalogEngine());  // ordinary files are "normal"
    r.item.hash_max_bytes = c.hashMax;
    fs::create_directories(r.hostPath("app"));
    auto w = r.start({"app"});
    r.write("app/f", c.content);
    w->record(r.win("app\\f"), "added");
    w->flush();
    const auto& ch = r.lastChanges()[0].as_object();
    EXPECT_EQ(ch.contains("sha256") || ch.contains("hmac"), c.digest);
    EXPECT_EQ(ch.contains("file_class"), c.digest);
    EXPECT_EQ(ch.contains("size"), !c.content.empty());  // an empty file's change has no size
  }
}

TEST(FileWatchState, ExcludeAndActionsFilters) {
  watchRig r;
  r.item.source->exclude = {"*.tmp", "node_modules", r.win("app\\skip\\*")};
  r.item.actions = {"modified"};
  for (auto f : {"app/a.conf", "app/b.tmp", "app/node_modules/x.js", "app/skip/y", "app/deep/node_modules/z"})
    r.write(f, "v");
  auto w = r.start({"app"});
  EXPECT_EQ(r.last().at("files"), 1);  // a.conf only
  // Live: only "modified" is recorded; a notification is tested on its last element alone, so a
  // file inside an excluded folder is recorded.
  r.write("app/node_modules/x.js", "v2");
  w->record(r.win("app\\node_modules\\x.js"), "modified");
  w->record(r.win("app\\new.conf"), "added");
  w->record(r.win("app\\a.conf"), "removed");
  w->flush();
  EXPECT_EQ(r.lines(), std::vector<std::string>{"modified app\\node_modules\\x.js"});
  // Reconciliations report every difference: the recorded file leaves again as removed, and an
  // addition that the actions filter kept out is reported.
  r.write("app/new.conf", "n");
  w->reconcile("periodic");
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"added app\\new.conf", "removed app\\node_modules\\x.js"}));
  // A root whose own name is excluded is not walked.
  watchRig q;
  q.item.source->exclude = {"app"};
  q.write("app/a.conf", "v");
  q.start({"app"});
  EXPECT_EQ(q.last().at("files"), 0);
}

TEST(FileWatchState, ExcludePatterns) {
  watchRig r;
  struct tc {
    std::string pattern, path;
    bool excluded;
  };
  for (const auto& c : std::vector<tc>{
           {"*.tmp", "T:\\a\\x.tmp", true},
           {"*.tmp", "T:\\a\\x.TMP", false},  // letter case significant
           {"x?.log", "T:\\a\\x1.log", true},
           {"x[0-9].log", "T:\\a\\x7.log", true},
           {"x[^0-9].log", "T:\\a\\x7.log", false},
           {"x[!.log", "T:\\a\\x!.log", false},  // malformed: matches nothing
           {"T:\\a\\*", "T:\\a\\b", true},
           {"T:\\a\\*", "T:\\a\\b\\c", false},  // * stays within one element
           {"a", "T:\\a", true},
       }) {
    r.item.source->exclude = {c.pattern};
    auto w = r.watcher({"."});
    EXPECT_EQ(w->excluded(c.path), c.excluded) << c.pattern << " " << c.path;
  }
}

TEST(FileWatchState, NamedFilesAndWalkOrder) {
  watchRig r;
  r.write("app/app.conf", "v");
  r.write("app/other.conf", "v");
  auto w = r.watcher({"app/app.conf", "app/later.conf"}, false);
  EXPECT_TRUE(w->wanted(r.win("APP\\App.conf")));  // by its key
  EXPECT_TRUE(w->wanted(r.win("app\\later.conf")));
  EXPECT_FALSE(w->wanted(r.win("app\\other.conf")));
  fs::create_directories(r.hostPath("one"));
  fs::create_directories(r.hostPath("two"));
  auto ordered = r.watcher({"one", "two"}, true);
  EXPECT_TRUE(ordered->walkBefore(r.win("one\\z"), r.win("two\\a")));  // by root first
  EXPECT_TRUE(ordered->walkBefore(r.win("one\\a\\z"), r.win("one\\b")));
  EXPECT_TRUE(ordered->walkBefore(r.win("one\\a"), r.win("one\\a\\b")));  // fewer parts first
  EXPECT_TRUE(ordered->walkBefore(r.win("one\\B"), r.win("one\\a")));     // bytes
  EXPECT_EQ(ordered->rootIndex("X:\\elsewhere"), 2u);
}

TEST(FileWatchState, WhatWasNotedBeforeAReconcileWalkIsNotReportedAgainByTheNextFlush) {
  // The last note before the walk is covered by it as much as the ones before: the flush after
  // the reconciliation has nothing left to say.
  for (bool overflow : {false, true}) {
    watchRig r;
    r.write("app/a.conf", "v1");
    auto w = r.start({"app"});
    fs::remove(r.hostPath("app/a.conf"));
    w->record(r.win("app\\a.conf"), "removed");
    if (overflow) w->setOverflow();
    w->reconcile(overflow ? "overflow" : "root_replaced");
    EXPECT_EQ(r.lines(), std::vector<std::string>{"removed app\\a.conf"}) << overflow;
    size_t n = r.host.emitted.size();
    w->flush();
    EXPECT_EQ(r.host.emitted.size(), n) << overflow;
  }
}

TEST(FileWatchState, AChangeNotedDuringAReconcileWalkShowsAtTheNextFlush) {
  watchRig r;
  r.write("app/a.conf", "v1");
  auto w = r.start({"app"});
  // The change is noted while the walk runs: the walk's first digest of a changed file is where
  // the hook lands.
  r.write("app/a.conf", "version 2");
  bool noted = false;
  platform::setBeforeOpenHook([&](std::string_view p) {
    if (!noted && p == r.win("app\\a.conf")) {
      noted = true;
      w->record(r.win("app\\a.conf"), "modified");
    }
  });
  w->reconcile("periodic");
  platform::setBeforeOpenHook(nullptr);
  ASSERT_TRUE(noted);
  EXPECT_EQ(r.lines(), std::vector<std::string>{"modified app\\a.conf"});
  w->flush();
  EXPECT_EQ(r.last().at("reconciliation"), false);
  EXPECT_EQ(r.lines(), std::vector<std::string>{"modified app\\a.conf"});
}

TEST(FileWatchState, SnapshotFileDecodesWhatItCan) {
  watchRig r;
  fs::create_directories(r.hostPath("app"));
  r.write("app/a", "1");
  fs::create_directories(r.host.dataDir() + "/fswatch");
  std::string snap = r.host.dataDir() + "/fswatch/fw-1.json";
  struct tc {
    std::string name, content;
    std::vector<std::string> want;
  };
  std::string a = r.win("app\\a"), gone = r.win("app\\gone");
  auto esc = [](std::string s) {
    std::string o;
    for (char c : s) o += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return o;
  };
  for (const auto& c : std::vector<tc>{
           {"one entry decodes, one does not",
            R"({")" + esc(gone) + R"(": {"size": 1, "mtime": 5}, ")" + esc(a) + R"(": {"size": "x"}})",
            {"added app\\a", "removed app\\gone"}},
           {"not JSON: baselined, empty", "{{{", {"added app\\a"}},
       }) {
    SCOPED_TRACE(c.name);
    std::ofstream(snap) << c.content;
    auto w = r.watcher({"app"});
    w->loadSnapshot();
    w->reconcile("start");
    EXPECT_EQ(r.last().at("baseline"), false);
    EXPECT_EQ(r.lines(), c.want);
  }
  // The snapshot written is owner-only.
  struct stat st;
  ASSERT_EQ(::stat(snap.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace halvarine::agent
