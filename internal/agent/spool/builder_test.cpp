/*
 * Runs the builder and the hub against a real spool in a temporary directory, while the host, the
 * stamp, the task and the clock are fakes the tests steer. A test begins a record, binds it to an
 * item, fills it and emits it, then checks three places: the lines `take()` gets from the spool,
 * the entry in the hub's sent book, and the captured log. Because `take()` removes what it reads,
 * a second call shows just what was stored in between. Time moves only by `clock.advance`, which
 * also fires the delayed confirmations. The last test works differently: it forks a process that
 * emits without pause, kills it, and compares the book on disk with the spool.
 */
#include "internal/agent/spool/builder.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "bench/config_tree.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using base::Time;
using namespace std::chrono_literals;

// Answers the pipeline's questions with fixed values and keeps what it is told (reruns, read
// batches) for the tests to inspect. `engine()` gives null, yet tests below expect secrets to be
// masked, so masking has to work without an engine from the host.
struct fakeHost : obsHost {
  // Not owned: the fixture or the killed child holds the buffer and must keep it alive while a hub
  // uses this host. Setting it to null plays an agent that has no spool.
  Buffer* buf = nullptr;
  bool changed = false;
  std::vector<std::pair<std::vector<std::string>, std::string>> batches;
  std::vector<std::vector<std::string>> reruns;
  std::string nodeKey() override { return "node-key-1"; }
  std::string tenantId() override { return "tenant-1"; }
  Buffer* spool() override { return buf; }
  std::shared_ptr<const mask::Engine> engine() override { return nullptr; }
  void rerunItems(const std::vector<std::string>& keys) override { reruns.push_back(keys); }
  // One switch for all observations, whatever they hold: it decides whether an item with
  // `readWith` partners starts a read batch.
  bool readChanged(const observationV2&) override { return changed; }
  void readBatch(const std::vector<std::string>& items, const std::string& at) override {
    batches.emplace_back(items, at);
  }
};

// Keeps the contract of `obsStamp`: once abandoned, `fn` is not run and false comes back.
// `commits` therefore counts only the storings that went through.
struct fakeStamp : obsStamp {
  bool abandoned = false;
  int commits = 0;
  bool commit(const std::function<void()>& fn) override {
    if (abandoned) return false;
    commits++;
    fn();
    return true;
  }
  // Differs on purpose from the 5 and 2 that `item()` sets, so a test can tell whether a line took
  // its versions from the stamp or from the item.
  int64_t planVersion() override { return 12; }
  int64_t packVersion() override { return 3; }
};

struct fakeTask : obsTask {
  int sent = 0;
  std::string id() override { return "task-9"; }
  std::string type() override { return "read"; }
  std::string requester() override { return "ops@example"; }
  void countSent() override { sent++; }
};

class BuilderTest : public ::testing::Test {
 protected:
  // Declared before the buffer and the hub, so it is destroyed after them and the directory
  // outlives what writes into it.
  halvarine::testutil::tempDir tmp_{"obsbuilder"};
  void SetUp() override {
    dir = tmp_.str();
    auto b = NewBuffer(dir + "/spool", 0, clock);
    ASSERT_TRUE(b);
    buf = std::move(*b);
    host.buf = buf.get();
    sink = std::make_shared<base::captureSink>();
    log.addSink(sink);
    hub = std::make_unique<obsHub>(log, clock, dir, host);
  }
  void TearDown() override {
    // The hub goes first because it reaches the buffer through the raw pointer in `host`; the
    // other order would leave it a dangling pointer during its own teardown.
    hub.reset();
    buf.reset();
  }
  // Every closed segment's lines with their kinds, oldest first; the segments are removed.
  std::vector<std::pair<std::string, std::string>> take() {
    std::vector<std::pair<std::string, std::string>> out;
    buf->Flush(0s);
    for (auto& s : buf->NextN(100000, 0, nullptr).segs) {
      for (auto& l : s.Lines) out.emplace_back(s.Kind, l);
      // Without the removal the next call would return these lines again, and the tests' checks
      // that nothing new was stored would fail.
      fs::remove(s.Path);
    }
    return out;
  }
  // An item with a source and versions, but no stamp, task, start time or partners. Tests add
  // those one at a time, so the effect of each shows alone.
  obsItem item(const std::string& id = "item-1") {
    obsItem it;
    it.id = id;
    it.kind = "file_meta";
    it.pack = "pack-a";
    it.planVersion = 5;
    it.packVersion = 2;
    it.sourceRef = "ref-1";
    it.hasSource = true;
    return it;
  }

  std::string dir;
  // Stands at 2026-03-01T08:05:09Z; the expected batch times further down are counted from it. It
  // is declared before `log`, which is built over it.
  base::fakeClock clock{base::fromUnix(1'772'352'309)};
  base::logger log{clock};
  std::shared_ptr<base::captureSink> sink;
  std::unique_ptr<Buffer> buf;
  fakeHost host;
  std::unique_ptr<obsHub> hub;
};

// Compares one whole line byte for byte, so a change in member order, spelling or number format
// shows up here even where the parsed JSON would be equal.
TEST_F(BuilderTest, GoldenLineInMemberOrder) {
  auto b = hub->beginObs("file_meta", {});
  b.forItem(item());
  // Fixed by hand, since the comparison needs the same id on each run.
  b.doc.obsId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  b.doc.subject = subjectV2{.path = "C:\\app\\web.config"};
  observedFile f;
  f.path = "C:\\app\\web.config";
  f.status = "ok";
  f.sourceRevision = 1;
  // The masking of the content is the engine's; the line is the builder's, so the content and its
  // summary are given here as masking leaves them.
  f.content = "user=admin\npassword=***KYV:m1***\n";
  f.encoding = "utf-8";
  f.maskCoverage = "generic";
  f.fileClass = "normal";
  mask::Summary sum;
  sum.id = "m1";
  sum.file = 0;
  // The position is that of the secret's first character: in the second line `password=` takes
  // nine columns, so the value starts at column 10.
  sum.line = 2;
  sum.col = 10;
  sum.key = "password";
  sum.layer = mask::layerName;
  sum.kind = "plaintext";
  sum.confidence = "medium";
  sum.empty = false;
  sum.lengthClass = "8-11";
  sum.charClasses = 2;
  sum.knownDefault = false;
  sum.sameAsUsername = false;
  // Summaries belong in the masking state `o`; the line gets them from there at emit, which is why
  // `doc.masked` is not filled here.
  b.o.record(sum);
  // The size before masking: 11 bytes for the first line, 9 for `password=`, 8 for the secret and
  // 1 for the newline make 29. The masked content is longer.
  f.bytes = 29;
  b.doc.files.push_back(f);
  // `attrs` holds b before a, so the golden line also pins the order in which nested keys are
  // written.
  b.doc.data = bj::object{{"size", 29}, {"exists", true}, {"attrs", bj::object{{"b", 1}, {"a", 2}}}};
  b.setLimit("files", 10, 1);
  clock.advance(15ms);
  b.emit();
  auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "obs");
  std::string golden =
      testutil::readFile(fs::path(HALVARINE_SOURCE_DIR) / "internal/agent/spool/testdata/observation.golden.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  // The digest is checked apart: it is the book's.
  auto v = bj::parse(lines[0].second);
  std::string digest(v.at("digest").as_string());
  EXPECT_EQ(digest.size(), 32u);
  std::string got = lines[0].second;
  got.replace(got.find(digest), digest.size(), "DIGEST");
  EXPECT_EQ(got, golden);
  // The book must hold the digest that went into the line, as a later repeat is confirmed by
  // naming it.
  EXPECT_EQ(hub->sent.item("item-1")->d, digest);
  EXPECT_EQ(sink->grep("msg=OBSERVATION kind=file_meta item=item-1 status=ok reason=\"\" repeats=0").size(), 1u);
}

TEST_F(BuilderTest, ARepeatIsConfirmedAfterFiveSeconds) {
  auto once = [&] {
    auto b = hub->beginObs("probe", {});
    b.forItem(item("probe-1"));
    // `took_ms` moves with the clock: one second on, it has changed (1000 mod 97 is 30, and the
    // remainder is not zero in finer units either). The second reading must count as unchanged all
    // the same, so the comparison has to leave this member out.
    b.doc.data =
        bj::object{{"rows", bj::array{"a"}}, {"took_ms", int64_t(clock.now().time_since_epoch().count() % 97)}};
    b.emit();
  };
  once();
  auto first = take();
  ASSERT_EQ(first.size(), 1u);
  auto v = bj::parse(first[0].second);
  EXPECT_EQ(v.at("seq"), 1);
  clock.advance(1s);
  once();
  // The repeat puts no line into the spool, only UNCHANGED into the log, with the seq of the first
  // reading.
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(sink->grep("msg=UNCHANGED kind=probe item=probe-1 seq=1 repeats=0").size(), 1u);
  // Five seconds after the repeat queued it.
  clock.advance(5s - 1ms);
  // `take()` flushes the spool but not the queued confirmation, so an empty result one millisecond
  // early shows that it is still being held back.
  EXPECT_TRUE(take().empty());
  clock.advance(1ms);
  auto conf = take();
  ASSERT_EQ(conf.size(), 1u);
  auto c = bj::parse(conf[0].second);
  EXPECT_EQ(c.at("schema"), "kyv.confirm.v1");
  EXPECT_EQ(c.at("node_key"), "node-key-1");
  EXPECT_EQ(c.at("items").at(0).at("item"), "probe-1");
  EXPECT_EQ(c.at("items").at(0).at("seq"), 1);
  EXPECT_EQ(c.at("items").at(0).at("digest"), v.at("digest"));
  // The confirmation carries the time of the repeated reading, not the time it was sent five
  // seconds later.
  EXPECT_EQ(c.at("items").at(0).at("at"), bj::value(tsOf(clock.now() - 5s)));
}

TEST_F(BuilderTest, SizeBound) {
  auto b = hub->beginObs("config", {});
  b.forItem(item("big"));
  // `boundObservation` is called directly here, without the sealing that emit does, so the seq and
  // digest it copies into the small record are set by hand.
  b.doc.seq = 4;
  b.doc.digest = "d";
  std::string exact(kObservationMaxBytes, 'x');
  // The bound is inclusive: 2,097,152 bytes pass unchanged, and one byte more is replaced by the
  // small record.
  EXPECT_EQ(b.boundObservation(exact), exact);
  auto small = bj::parse(b.boundObservation(exact + "y"));
  EXPECT_EQ(small.at("status"), "error");
  EXPECT_EQ(small.at("seq"), 4);
  EXPECT_EQ(small.at("digest"), "d");

  // A record over 2 MiB goes out as the small record, which keeps the decided seq and digest.
  auto c = hub->beginObs("config", {});
  c.forItem(item("big"));
  // 3 << 20 is 3,145,728 bytes, so the blob alone is over the bound.
  c.doc.data = bj::object{{"blob", std::string(3 << 20, 'a')}};
  // Present only to show that the small record leaves it out; see the last checks.
  c.doc.errors = {"kept out"};
  c.emit();
  auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  auto v = bj::parse(lines[0].second);
  EXPECT_EQ(v.at("status"), "error");
  EXPECT_EQ(v.at("reason_code"), "quota_exceeded");
  EXPECT_EQ(v.at("plan_item"), "big");
  // The number is 1 although `b` was bound to the same item, because `b` was never emitted and so
  // used up no number.
  EXPECT_EQ(v.at("seq"), 1);
  EXPECT_EQ(v.at("digest").as_string().size(), 32u);
  EXPECT_EQ(hub->sent.item("big")->d, v.at("digest").as_string());
  EXPECT_EQ(v.at("coverage"), bj::parse(R"({"complete":false})"));
  auto& rd = v.at("read").as_object();
  EXPECT_EQ(rd.at("outcome"), "error");
  EXPECT_EQ(rd.at("reader"), "degraded");
  EXPECT_EQ(rd.at("duration_ms"), 0);
  EXPECT_EQ(rd.at("limits").at(0).at("kind"), "size");
  EXPECT_EQ(rd.at("limits").at(0).at("limit"), kObservationMaxBytes);
  // The length of the line that was not stored. It exceeds the blob by the JSON around it, and the
  // same figure has to appear in the limit and in the data.
  int64_t seen = rd.at("limits").at(0).at("seen").as_int64();
  EXPECT_GT(seen, 3 << 20);
  EXPECT_EQ(v.at("data"),
            bj::parse(fmt::format(
                R"({{"bytes":{},"error":"observation larger than observation_max_bytes","limit":2097152}})", seen)));
  EXPECT_FALSE(v.as_object().contains("errors"));
  EXPECT_FALSE(v.as_object().contains("files"));
}

TEST_F(BuilderTest, HostTextGivesValidJSON) {
  auto b = hub->beginObs("log_reader", {});
  b.forItem(item("logs"));
  // The explicit length 14 is needed because a plain literal would end at the zero byte. C3 opens
  // a two-byte sequence, but 28 is an ordinary `(` and cannot continue it; FF is not valid
  // anywhere in UTF-8.
  std::string bad = std::string("line\0with nul ", 14) + "and \xC3\x28 bad \xFF bytes";
  b.errorf(bad);
  // The bad text is used as a key as well as a value, as member names can also come from the host.
  b.doc.data = bj::object{{bad, bj::array{bad}}};
  b.doc.subject = subjectV2{.resource = bad};
  b.emit();
  auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].second;
  EXPECT_TRUE(base::validUTF8(line));
  EXPECT_EQ(line.find('\0'), std::string::npos);
  auto v = base::json::parse(line);
  ASSERT_TRUE(v);
  // EF BF BD is U+FFFD. The zero byte, the lone C3 and the FF each become one such character,
  // while the `(` after C3 survives.
  std::string want = "line\xEF\xBF\xBDwith nul and \xEF\xBF\xBD( bad \xEF\xBF\xBD bytes";
  EXPECT_EQ(v->at("subject").at("resource").as_string(), want);
  EXPECT_EQ(v->at("errors").at(0).as_string(), want);
  EXPECT_EQ(v->at("data").at(want).at(0).as_string(), want);
}

// Two equal readings give two full lines, since each task needs its own answer and a confirmation
// would not be one.
TEST_F(BuilderTest, TaskAnswersAreNeverConfirmed) {
  auto task = std::make_shared<fakeTask>();
  for (int i = 0; i < 2; i++) {
    auto b = hub->beginObs("read", {});
    auto it = item("task-item");
    it.task = task;
    b.forItem(it);
    b.doc.data = bj::object{{"rows", bj::array{1}}};
    b.emit();
  }
  auto lines = take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(task->sent, 2);
  for (const auto& [kind, line] : lines) {
    EXPECT_EQ(kind, "task");
    auto v = bj::parse(line).as_object();
    EXPECT_FALSE(v.contains("seq"));
    EXPECT_FALSE(v.contains("digest"));
    // The item does carry plan version 5 and pack version 2, but an answer to a task names the
    // task instead.
    EXPECT_FALSE(v.contains("plan_version"));
    EXPECT_EQ(v.at("source").at("task_id"), "task-9");
    EXPECT_EQ(v.at("source").at("task_kind"), "read");
    EXPECT_FALSE(v.at("source").as_object().contains("pack_version"));
    EXPECT_EQ(v.at("requested_by"), "ops@example");
  }
  // With no entry in the book, a task's reading cannot become the base against which a later plan
  // reading is called unchanged.
  EXPECT_FALSE(hub->sent.item("task-item"));
}

TEST_F(BuilderTest, StampsVersionsAndAbandonedWorkers) {
  auto stamp = std::make_shared<fakeStamp>();
  auto it = item("stamped");
  it.stamp = stamp;
  // The duration runs from this start to the emit, 2000 ms; the 250 ms of waiting is reported
  // beside it and not subtracted.
  it.startedAt = clock.now() - 2s;
  it.waited = 250ms;
  {
    auto b = hub->beginObs("file_meta", {});
    b.forItem(it);
    b.emit();
  }
  auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  auto v = bj::parse(lines[0].second);
  EXPECT_EQ(v.at("plan_version"), 12);
  EXPECT_EQ(v.at("source").at("pack_version"), 3);
  EXPECT_EQ(v.at("read").at("duration_ms"), 2000);
  EXPECT_EQ(v.at("read").at("waited_ms"), 250);
  EXPECT_EQ(stamp->commits, 1);

  stamp->abandoned = true;
  // Covers both ways an emit can end: an equal reading would queue a confirmation, a changed one
  // would store a line. The stamp has to stop both.
  for (bool same : {true, false}) {
    auto b = hub->beginObs("file_meta", {});
    b.forItem(it);
    if (!same) b.doc.data = bj::object{{"changed", 1}};
    b.emit();
  }
  // Longer than the five seconds a confirmation is held, so one that had been queued in spite of
  // the stamp would show up in `take()`.
  clock.advance(10s);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(sink->grep("late observation of an abandoned item worker dropped").size(), 2u);
  // Still 1: the dropped change took no sequence number, so the next stored reading leaves no gap.
  EXPECT_EQ(hub->sent.item("stamped")->n, 1);
}

TEST_F(BuilderTest, StoringFailureIsKeptAndLogged) {
  spoolFaults f;
  f.failWrite = [] { return true; };
  buf->setFaultsForTest(f);
  auto b = hub->beginObs("file_meta", {});
  b.forItem(item("x"));
  b.emit();
  // `emit()` returns nothing, so this member is how a caller learns that the record was not
  // stored.
  ASSERT_TRUE(b.spoolErr);
  EXPECT_EQ(sink->grep("observation spool").size(), 1u);
  // An entry here would let the next equal reading be confirmed against a line the spool does not
  // hold.
  EXPECT_FALSE(hub->sent.item("x"));
  buf->setFaultsForTest({});
  host.buf = nullptr;
  auto c = hub->beginObs("file_meta", {});
  c.emit();
  EXPECT_TRUE(c.spoolErr);
}

TEST_F(BuilderTest, LogLinesAreLimitedOutsideBatches) {
  auto once = [&](int n) {
    auto b = hub->beginObs("eventlog", {});
    b.forItem(item("ev"));
    b.doc.data = bj::object{{"events", bj::array{n}}};
    b.emit();
  };
  once(1);
  clock.advance(10s);
  once(2);
  once(3);
  // 10 s and 50 s bring the clock to the 60 s of `kLogQuiet` after the first line. Reading 4 is
  // therefore logged, and reports readings 2 and 3 as left out.
  clock.advance(50s);
  once(4);
  auto lines = sink->grep("msg=OBSERVATION kind=eventlog item=ev");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("repeats=0"), std::string::npos);
  EXPECT_NE(lines[1].find("repeats=2"), std::string::npos);
  // The limit touches the log only; all four observations are in the spool.
  EXPECT_EQ(take().size(), 4u);

  // In a read batch every observation is logged, and one that changed starts a batch.
  host.changed = true;
  auto it = item("batched");
  it.readWith = {"partner-1", "partner-2"};
  for (int i = 0; i < 2; i++) {
    auto b = hub->beginObs("config", {});
    b.forItem(it);
    b.doc.data = bj::object{{"rows", bj::array{i}}};
    b.emit();
  }
  auto batch = sink->grep("msg=OBSERVATION kind=config item=batched");
  ASSERT_EQ(batch.size(), 2u);
  // The batch takes the current time as its name: 08:05:09 plus the 60 s moved above. Both
  // readings are logged although the clock stands still between them.
  EXPECT_NE(batch[0].find("read_batch_at=2026-03-01T08:06:09Z batch_start=true"), std::string::npos) << batch[0];
  ASSERT_EQ(host.batches.size(), 2u);
  EXPECT_EQ(host.batches[0].first, it.readWith);
  EXPECT_EQ(host.batches[0].second, "2026-03-01T08:06:09Z");
  // An observation of a batch already under way starts none.
  it.batchAt = "2026-03-01T08:00:00Z";
  auto b = hub->beginObs("config", {});
  b.forItem(it);
  b.doc.data = bj::object{{"rows", bj::array{9}}};
  b.emit();
  EXPECT_EQ(host.batches.size(), 2u);
  EXPECT_EQ(sink->grep("read_batch_at=2026-03-01T08:00:00Z batch_start=false").size(), 1u);
}

TEST(LogLimiter, KeysAndBound) {
  obsLogLimiter l;
  Time t = base::fromUnix(1'000);
  EXPECT_EQ(l.allow("a", t), std::make_pair(true, int64_t(0)));
  // A refused call reports 0; the count of lines left out comes with the next one allowed, at 60
  // s.
  EXPECT_EQ(l.allow("a", t + 59s), std::make_pair(false, int64_t(0)));
  EXPECT_EQ(l.allow("b", t + 59s), std::make_pair(true, int64_t(0)));
  EXPECT_EQ(l.allow("a", t + 60s), std::make_pair(true, int64_t(1)));
  // `a` and `b` are held already, so 4096 further keys go past `kLogLimiterKeys`. The last call
  // comes one second after the line at 60 s, so it can be allowed only if the entry for `a` is
  // gone.
  for (int i = 0; i < 4096; i++) l.allow("k" + std::to_string(i), t);
  // Full: emptied, so "a" is new again.
  EXPECT_EQ(l.allow("a", t + 61s), std::make_pair(true, int64_t(0)));
}

TEST_F(BuilderTest, FillingOperations) {
  auto b = hub->beginObs("file_meta", {});
  // Nine kinds for eight places: the ninth is dropped. Setting `rows` again still works with the
  // list full, because it updates the entry in place and needs no new one.
  const char* kinds[] = {"files", "bytes", "rows", "records", "dir_entries_scanned", "a", "b", "c", "ninth"};
  for (auto k : kinds) b.setLimit(k, 1, 2);
  b.setLimit("rows", 5, 6);
  ASSERT_EQ(b.limits.size(), 8u);
  EXPECT_EQ(b.limits[2].limit, 5);
  EXPECT_EQ(b.limits[2].seen, 6);
  EXPECT_EQ(b.limits.back().kind, "c");

  b.pathError("C:\\x\\y.txt", base::Error::path("open", "C:\\x\\y.txt", ENOENT));
  b.pathError("C:\\x", base::Error("walk stopped"));
  b.errorf("login failed: password=hunter2");
  // Here the secret sits in the prefix, not in the error, so masking has to cover the joined text.
  b.pathError("C:\\cfg\\db password=Sup3rSecretV4lue.ini", base::Error::path("open", "x", EACCES));
  ASSERT_EQ(b.doc.errors.size(), 4u);
  EXPECT_EQ(b.doc.errors[3].find("Sup3rSecretV4lue"), std::string::npos) << b.doc.errors[3];
  EXPECT_EQ(b.doc.errors[0], "C:\\x\\y.txt: open: no such file or directory");
  EXPECT_EQ(b.doc.errors[1], "C:\\x: walk stopped");
  EXPECT_EQ(b.doc.errors[2].find("hunter2"), std::string::npos);

  // Zero bytes in both places of a pair, so not UTF-16, and not UTF-8.
  std::string zero("A\0\0B\xFF\0\0\x01", 8);
  auto bin = b.fileContent(0, "C:\\data\\blob.bin", zero, "", false);
  ASSERT_TRUE(bin.err);
  EXPECT_EQ(bin.err->text(), "binary file: only a raw fetch returns it");
  EXPECT_EQ(bin.encoding, "bytes");
  EXPECT_TRUE(bin.content.empty());
  // The same bytes are accepted under this path: the file's class gives a summary, and the binary
  // refusal does not apply.
  auto sum = b.fileContent(1, "C:\\etc\\shadow", zero, "", false);
  EXPECT_FALSE(sum.err);
  EXPECT_EQ(sum.fileClass, "summary");
  // Invalid UTF-8 without zero bytes is not refused. The two bad bytes in a row become a single
  // U+FFFD.
  auto bytes = b.fileContent(2, "C:\\x.txt", "ok \xFF\xFE tail", "", false);
  EXPECT_FALSE(bytes.err);
  EXPECT_EQ(bytes.encoding, "bytes");
  EXPECT_EQ(bytes.content, "ok \xEF\xBF\xBD tail");
}

// Making room for what is still to come keeps the summaries made so far and the numbering of
// the ones after, however much room is asked for.
TEST_F(BuilderTest, RoomForSummariesKeepsWhatWasMasked) {
  // No room, a little, and four times the bound; the last checks that an excessive request does no
  // harm to what is already held.
  for (size_t more : {size_t{0}, size_t{3}, kMostSummaryRoom * 4}) {
    SCOPED_TRACE(more);
    auto b = hub->beginObs("config", {});
    b.doc.planItem = fmt::format("room-{}", more);  // its own item: never a repeat of the last
    auto first = b.fileContent(0, "C:\\a.ini", "password=Fl4sk-Secret-01\ntoken=Fl4sk-Secret-02\n", "", false);
    ASSERT_FALSE(first.err);
    std::vector<std::string> ids;
    for (const auto& s : b.o.Summaries()) ids.push_back(s.id);
    ASSERT_EQ(ids.size(), 2u);
    b.roomForSummaries(more);
    auto second = b.fileContent(1, "C:\\b.ini", "password=Fl4sk-Secret-03\n", "", false);
    ASSERT_FALSE(second.err);
    const auto& all = b.o.Summaries();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, ids[0]);
    EXPECT_EQ(all[1].id, ids[1]);
    EXPECT_EQ(all[0].file, 0);
    EXPECT_EQ(all[2].file, 1);
    EXPECT_NE(all[2].id, ids[0]);
    EXPECT_NE(all[2].id, ids[1]);
    // The placeholder in the text and the id in the summary have to match, or a reader of the line
    // could not tell which secret stood there.
    EXPECT_NE(second.content.find(mask::placeholder(all[2].id)), std::string::npos) << second.content;
    b.emit();
    auto lines = take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(bj::parse(lines[0].second).at("masked").as_array().size(), 3u);
  }
}

// The masked entries counted while files are read are written once and the line takes that text:
// whatever was dropped, rolled back or added after they were counted, the line is the one the
// record's own writer makes, and the count is what the entries add to it.
TEST_F(BuilderTest, CountedSummariesGoIntoTheLineAsWritten) {
  constexpr int kFiles = 6;
  using marks = std::vector<size_t>;
  // Reads the files of the config bench's tree as the config runner does, counting each file's
  // entries when count says so; marks[i] is the number of entries before file i.
  auto read = [](obsBuilder& b, int from, int to, bool count, marks& m) {
    for (int f = from; f < to; f++) {
      m.resize(size_t(f) + 1);
      m[size_t(f)] = b.o.Summaries().size();
      std::string path = fmt::format("C:\\app07\\service{:03d}.conf", f);
      auto fc = b.fileContent(f, path, configtree::configFileText(7, f), "", false);
      // A failed assertion returns from this lambda only, not from the test; gtest allows it here
      // because the lambda returns void.
      ASSERT_FALSE(fc.err);
      if (count) (void)b.summaryBytes(m[size_t(f)]);
      observedFile rec;
      rec.path = path;
      rec.status = "ok";
      rec.content = std::move(fc.content);
      b.doc.files.push_back(std::move(rec));
    }
  };
  struct {
    const char* name;
    std::function<void(obsBuilder&)> run;
  } cases[] = {
      {"counted per file",
       [&](obsBuilder& b) {
         marks m;
         read(b, 0, kFiles, true, m);
       }},
      {"never counted",
       [&](obsBuilder& b) {
         marks m;
         read(b, 0, kFiles, false, m);
       }},
      {"counted from a middle file on only",
       [&](obsBuilder& b) {
         marks m;
         read(b, 0, kFiles, false, m);
         (void)b.summaryBytes(m[3]);
       }},
      {"a file's entries dropped once counted",
       [&](obsBuilder& b) {
         marks m;
         read(b, 0, 3, true, m);
         // Drops the entries of file 2, so those of file 3 move into their indexes. The text
         // written for those places is then stale and has to be written anew.
         b.o.Retain(m[2], [](const mask::Summary&) { return false; });
         read(b, 3, kFiles, true, m);
       }},
      {"a middle file's entries dropped after all were counted",
       [&](obsBuilder& b) {
         marks m;
         read(b, 0, kFiles, true, m);
         // The written text stays usable up to the end of file 1; the entries after the gap have
         // moved down.
         b.o.Retain(0, [](const mask::Summary& s) { return s.file != 2; });
       }},
      {"the last files dropped one by one, counted between",
       [&](obsBuilder& b) {
         marks m;
         read(b, 0, kFiles, true, m);
         for (int64_t last : {5, 4}) {
           b.o.Retain(0, [last](const mask::Summary& s) { return s.file != last; });
           b.doc.files.pop_back();
           (void)b.summaryBytes(0);
         }
       }},
      {"rolled back, and new entries in the places of the counted ones",
       [&](obsBuilder& b) {
         marks m;
         read(b, 0, 4, true, m);
         // The files read next have the same numbers and paths as those rolled back, so only the
         // id tells a new entry from the one written at its index.
         b.o.Rollback(m[2]);
         b.doc.files.resize(2);
         read(b, 2, kFiles, true, m);
       }},
      {"an entry made after the last count",
       [&](obsBuilder& b) {
         marks m;
         read(b, 0, kFiles, true, m);
         b.errorf("connect failed: password=Hunter2-Secret-77");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = hub->beginObs("config", {});
    b.doc.planItem = c.name;  // its own item: never a repeat of the last
    b.fileRevs = true;
    c.run(b);
    ASSERT_GT(b.o.Summaries().size(), 0u);
    // Runs before the emit in each case, so "never counted" means not counted until here.
    int64_t counted = b.summaryBytes(0);
    b.emit();
    auto lines = take();
    ASSERT_EQ(lines.size(), 1u);
    // Copied after the emit, because sealing has by then filled in the members the stored line
    // carries, such as seq and digest.
    observationV2 d = b.doc;
    d.masked = b.o.Summaries();
    auto want = encodeObservation(d);
    ASSERT_TRUE(want);
    EXPECT_EQ(lines[0].second, *want);
    d.masked.clear();
    auto without = encodeObservation(d);
    ASSERT_TRUE(without);
    // `,"masked":[` and `]` around the entries, which the count takes with one comma each.
    EXPECT_EQ(counted, int64_t(want->size() - without->size()) - 11);
  }
}

TEST_F(BuilderTest, MaskCellByColumn) {
  auto b = hub->beginObs("probe", {});
  // A column name that speaks of passwords does not hide a flag or a short number, but 11 digits
  // or text that merely starts like a boolean are masked.
  struct {
    const char* column;
    const char* value;
    bool kept;
  } cases[] = {{"clear_text_password", "0", true},
               {"Clear_Text_Password", "-1", true},
               {"ALLOW_EMPTY_PASSWORD", "1", true},
               {"clear_text_password", "yes", true},  // a boolean stays under every name
               {"clear_text_password", "yes-please", false},
               {"clear_text_password", "12345678901", false},
               {"name", "", true},
               {"name", "plain value", true}};
  for (const auto& c : cases) {
    auto out = maskCell(b, c.column, c.value);
    EXPECT_EQ(out == c.value, c.kept) << c.column << "=" << c.value << " -> " << out;
  }
  auto env = maskCell(b, "Environment", "PATH=/bin\nDB_PASSWORD=s3cr3tv4lue\n");
  EXPECT_EQ(env.find("s3cr3tv4lue"), std::string::npos);
  auto cmd = maskCell(b, "ARGS", "mysql -u root --password=s3cr3tv4lue");
  EXPECT_EQ(cmd.find("s3cr3tv4lue"), std::string::npos);
  bool sawColumn = false;
  for (const auto& s : b.o.Summaries()) sawColumn |= s.column == "Environment";
  // The summary names the column as it was given, so a maintainer of the data can find which cell
  // was masked.
  EXPECT_TRUE(sawColumn);
  EXPECT_EQ(maskText(""), "");
  EXPECT_EQ(maskText("token=abcdefghijklmnopqrstuvwxyz123456").find("abcdefghijklmnopqrstuvwxyz123456"),
            std::string::npos);
}

TEST_F(BuilderTest, EmitSmallTakesErrorsOutOfTheData) {
  // Empty error texts vanish without being counted. A list that is not all strings, or an `error`
  // that is not a string, stays in the data untouched, and so does data that is not an object.
  struct {
    const char* data;
    const char* wantData;
    size_t errors;
  } cases[] = {{R"({"error":"","errors":[]})", "{}", 0},
               {R"({"error":"boom","n":1})", R"({"n":1})", 1},
               {R"({"errors":["a","","b"]})", "{}", 2},
               {R"({"errors":[1,"a"],"error":7})", R"({"error":7,"errors":[1,"a"]})", 0},
               {R"([1,2])", "[1,2]", 0}};
  int n = 0;
  for (const auto& c : cases) {
    auto st =
        hub->observation("queue", fmt::format("small-{}", n++), "ok", "", nullptr, bj::parse(c.data), std::nullopt);
    ASSERT_TRUE(st);
    auto lines = take();
    ASSERT_EQ(lines.size(), 1u) << c.data;
    auto v = bj::parse(lines[0].second).as_object();
    EXPECT_EQ(v.at("data"), bj::parse(c.wantData)) << c.data;
    EXPECT_EQ(v.contains("errors") ? v.at("errors").as_array().size() : 0u, c.errors) << c.data;
  }
  // `channel` is a number and so does not get into the subject; just the textual path does.
  bj::object subject{{"path", "C:\\p"}, {"channel", 5}};
  ASSERT_TRUE(hub->itemObservation("partial", "partial_coverage", &subject, std::nullopt,
                                   obsWindowTimes{base::fromUnix(100), base::fromUnix(200, 5)}, item("win")));
  auto v = bj::parse(take().at(0).second).as_object();
  EXPECT_EQ(v.at("subject"), bj::parse(R"({"path":"C:\\p"})"));
  EXPECT_EQ(v.at("window"), bj::parse(R"({"from":"1970-01-01T00:01:40Z","to":"1970-01-01T00:03:20Z"})"));
  EXPECT_EQ(v.at("plan_item"), "win");
  EXPECT_EQ(v.at("source").at("pack"), "pack-a");
  bj::object blank{{"path", ""}, {"other", "x"}};
  EXPECT_FALSE(subjectFromMap(&blank));
  EXPECT_FALSE(subjectFromMap(nullptr));
}

TEST_F(BuilderTest, SpoolLossesAreReportedOnceAMinute) {
  Time t0 = clock.now();
  // Plants losses directly, so the test need not overfill the spool. The second one has zero
  // times, which are written as year 1 and not left out.
  buf->putBackDrops(
      {Drop{"obs", 5, 500, t0 - 10min, t0 - 9min}, Drop{"task", 1, 10, base::zeroTime(), base::zeroTime()}});
  hub->reportDrops();
  auto lines = take();
  ASSERT_EQ(lines.size(), 2u);
  auto v = bj::parse(lines[0].second).as_object();
  EXPECT_EQ(v.at("plan_item"), "spool");
  EXPECT_EQ(v.at("source").at("kind"), "queue");
  EXPECT_EQ(v.at("status"), "partial");
  EXPECT_EQ(v.at("reason_code"), "queue_loss");
  EXPECT_EQ(v.at("window").at("from"), bj::value(tsOf(t0 - 10min)));
  EXPECT_EQ(v.at("data"),
            bj::parse(fmt::format(
                R"({{"block_bytes":{},"buffer_max_mb":256,"dropped_bytes":500,"dropped_lines":5,"log_type":"obs"}})",
                buf->BlockBytes())));
  auto w = bj::parse(lines[1].second).as_object();
  EXPECT_EQ(w.at("data").at("log_type"), "task");
  EXPECT_EQ(w.at("window").at("from"), "0001-01-01T00:00:00Z");

  // A loss within the minute waits for it; then it goes out.
  buf->putBackDrops({Drop{"obs", 2, 20, t0, t0}});
  clock.advance(59s);
  hub->reportDrops();
  // Nothing is reported at 59 s, and the loss is not forgotten either: it goes out when the minute
  // is full.
  EXPECT_TRUE(take().empty());
  clock.advance(1s);
  hub->reportDrops();
  auto later = take();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(bj::parse(later[0].second).at("data").at("dropped_lines"), 2);
}

TEST_F(BuilderTest, ALossReportThatCannotBeStoredIsOwedStill) {
  Time t0 = clock.now();
  buf->putBackDrops({Drop{"obs", 3, 30, t0, t0}});
  spoolFaults f;
  f.failWrite = [] { return true; };
  buf->setFaultsForTest(f);
  hub->reportDrops();
  buf->setFaultsForTest({});
  // Taking the losses also clears them, so they are put back below for the second report to find.
  // Had the failed report not returned them, the list would be empty here.
  auto owed = buf->TakeDrops();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed[0].Lines, 3);
  buf->putBackDrops(owed);
  clock.advance(60s);
  hub->reportDrops();
  auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(bj::parse(lines[0].second).at("data").at("dropped_lines"), 3);
  EXPECT_TRUE(buf->TakeDrops().empty());
}

}  // namespace
}  // namespace halvarine::agent

namespace halvarine::agent {
namespace {

// A process killed at any moment while it emits leaves no entry in its sent book that names a
// full observation the spool does not hold: a later confirmation always refers to a line the centre
// gets. The book is written after every emit, the densest schedule there is.
TEST(BuilderKilled, TheBookNeverGetsAheadOfTheSpool) {
  auto dir = testutil::freshDir("obskill");
  // The child sends its round number after the book is written, so each number read means that
  // many emits and book writes have ended.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // A clock of the child's own: another thread of this process may hold the real clock's lock
    // at the fork, and the child, which has no such thread, would wait for it for ever. The book
    // is written by hand below, so no timer needs to fire.
    base::fakeClock childClock;
    base::logger log;
    auto b = NewBuffer((dir / "spool").string(), 0, childClock);
    // `_exit` skips the exit handlers and buffered output inherited from the test process. The
    // differing codes show up in `status` if the child ends by itself.
    if (!b) ::_exit(2);
    fakeHost h;
    h.buf = b->get();
    obsHub hub(log, childClock, dir.string(), h);
    for (uint32_t i = 0;; i++) {
      auto ob = hub.beginObs("probe");
      obsItem it;
      // Round-robin over five sources: i = 7 is src-2 in its second reading. src-0 reads the same
      // value at 0, 5 and 10, and a new one at 15.
      it.id = fmt::format("src-{}", i % 5);
      it.kind = "probe";
      ob.forItem(it);
      // Each source changes every third reading; the others repeat and are confirmed.
      ob.doc.data = bj::object{{"v", (i / 5) / 3}, {"pad", std::string(2000, 'p')}};
      ob.emit();
      if (ob.spoolErr) ::_exit(3);
      // The child's clock stands still, so the queued confirmations have to be pushed out by hand
      // before the book is written.
      hub.sent.flushConfirms();
      hub.sent.write();
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
    }
  }
  ::close(fds[1]);
  // The loop also ends if the child dies, as `read` then returns 0. That works only because the
  // parent has closed its own writing end; otherwise it would wait for ever.
  uint32_t last = 0, got = 0;
  while (got < 300 && ::read(fds[0], &last, sizeof last) == sizeof last) got++;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  // A child that left through one of its exit codes was not killed by the signal, and the
  // comparison below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  base::fakeClock clock;
  // Opens the directory again as a restarted agent would, with whatever the kill left there.
  auto b = NewBuffer((dir / "spool").string(), 0, clock);
  ASSERT_TRUE(b);
  std::map<std::string, std::set<std::pair<int64_t, std::string>>> full;
  for (auto& s : (*b)->NextN(1'000'000, 0, nullptr).segs)
    for (auto& l : s.Lines) {
      auto v = bj::parse(l).as_object();
      // Confirmation lines are skipped: only full observations may back an entry of the book.
      if (v.at("schema") != "kyv.observation.v2") continue;
      full[std::string(v.at("plan_item").as_string())].insert(
          {v.at("seq").as_int64(), std::string(v.at("digest").as_string())});
    }
  // A book cut off in the middle of a write would fail to parse here, so this also checks that the
  // file on disk is whole.
  auto book = bj::parse(testutil::readFile(dir / "sent.json")).at("items").as_object();
  EXPECT_EQ(book.size(), 5u);
  for (const auto& [k, e] : book) {
    std::pair<int64_t, std::string> entry{e.at("n").as_int64(), std::string(e.at("d").as_string())};
    // Checked in one direction only: the spool may hold lines newer than the book, but not the
    // reverse. An item without any line gives an empty set, which fails the check.
    EXPECT_TRUE(full[std::string(k)].contains(entry)) << k << " seq " << entry.first;
  }
  // Closes the buffer before its directory is removed.
  b->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halvarine::agent
