/*
 * The tests drive the book as an emitter would, deciding on a reading and then storing it, against
 * a real spool in a temporary folder and a fake clock whose moves run the timers. What was
 * confirmed or re-stated is read back from the spool, and what was saved from sent.json and the
 * journal. A kill is played by opening a second book on the same folder while the first has not
 * saved, or was destroyed without saving. The digest rules are tested here too, through tables of
 * records that must or must not hash alike, because the choice between full and confirmed rests on
 * them.
 */
#include "internal/agent/spool/sentbook.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/spool/digest.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using base::Time;
using namespace std::chrono_literals;

// Stands in for the agent around the book: it keeps each list of sources asked to be read again,
// and a null buf plays a spool that is not open. It does not own the buffer.
struct fakeHost : obsHost {
  Buffer* buf = nullptr;
  std::vector<std::vector<std::string>> reruns;
  std::string nodeKey() override { return "node-1"; }
  std::string tenantId() override { return "tenant-1"; }
  Buffer* spool() override { return buf; }
  std::shared_ptr<const mask::Engine> engine() override { return nullptr; }
  void rerunItems(const std::vector<std::string>& keys) override { reruns.push_back(keys); }
};

// Two calls with the same item and kind give the same digest although obsId differs, so a test
// changes o.data when it needs a changed reading.
observationV2 reading(const std::string& item, const std::string& kind = "file_meta") {
  observationV2 o;
  o.schema = std::string(kObsSchema);
  o.obsId = newUUID();
  o.nodeKey = "node-1";
  o.collectedAt = "2026-03-01T08:05:09Z";
  o.planItem = item;
  o.source.kind = kind;
  o.status = "ok";
  o.maskPolicyVersion = std::string(kMaskPolicy);
  o.maskRulesVersion = "none";
  o.data = bj::object{{"rows", bj::array{1, 2}}};
  seal(o, {}, std::nullopt, 0s, Time(), nullptr);
  return o;
}

// Timers run only when a test moves the clock, so a delayed save or flush cannot happen in the
// middle of a test by itself.
class SentBookTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"sentbook"};
  void SetUp() override {
    dir = tmp_.str();
    auto b = NewBuffer(dir + "/spool", 0, clock);
    ASSERT_TRUE(b);
    buf = std::move(*b);
    host.buf = buf.get();
    sink = std::make_shared<base::captureSink>();
    log.addSink(sink);
    book = std::make_unique<sentBook>(log, clock, dir, host, &revs);
  }
  // The book goes first, because its host holds a plain pointer to the buffer.
  void TearDown() override {
    book.reset();
    buf.reset();
  }
  // Decides, and stores a full record as the emit pipeline would.
  sentDecision emit(const observationV2& o, bool fileRevs = false, bool spoolIt = true) {
    auto d = book->decide(o, fileRevs);
    if (!d.unchanged) {
      auto st = book->sent(d.key, d.seq, d.digest, [&]() -> base::Status {
        // With spoolIt false the send still counts as stored and is recorded, but nothing reaches
        // the spool; tests with many sources use this.
        if (!spoolIt) return base::ok();
        if (auto s = buf->Append(kKindObs, "{}"); !s) return s;
        return buf->CloseKind(kKindObs);
      });
      EXPECT_TRUE(st);
    }
    return d;
  }
  // The confirmation records spooled since the last call, oldest first (other lines are skipped).
  std::vector<bj::object> confirms() {
    std::vector<bj::object> out;
    auto r = buf->NextN(100000, 0, nullptr);
    for (auto& s : r.segs) {
      for (auto& l : s.Lines) {
        auto v = bj::parse(l);
        // The full records stored by emit() are a bare "{}", so the schema member is what tells a
        // confirmation from them.
        if (v.is_object() && v.as_object().contains("schema")) out.push_back(v.as_object());
      }
      // Removing the segment is what makes the next call return only newer records; several tests
      // call this just to empty the spool.
      fs::remove(s.Path);
    }
    return out;
  }

  std::string dir;
  base::fakeClock clock{base::fromUnix(1'800'000'000)};
  base::logger log{clock};
  std::shared_ptr<base::captureSink> sink;
  std::unique_ptr<Buffer> buf;
  fakeHost host;
  revisionBook revs{log, ""};
  std::unique_ptr<sentBook> book;
};

// Walks through the three outcomes in order. The confirmation repeats seq 1 and takes no number of
// its own, which is why the changed reading gets 2 and not 3.
TEST_F(SentBookTest, FullThenConfirmedThenFullAgain) {
  auto first = emit(reading("item-1"));
  EXPECT_FALSE(first.unchanged);
  EXPECT_EQ(first.key, "item-1");
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(first.digest.size(), 32u);
  auto again = reading("item-1");
  // The collection time and the duration differ from the first reading, yet neither may enter the
  // digest, or no reading would ever equal the last.
  again.collectedAt = "2026-03-01T09:00:00Z";
  again.read->durationMs = 77;
  auto second = emit(again);
  EXPECT_TRUE(second.unchanged);
  EXPECT_EQ(second.seq, 1);
  EXPECT_EQ(second.digest, first.digest);
  auto changed = reading("item-1");
  changed.data = bj::object{{"rows", bj::array{1, 3}}};
  auto third = emit(changed);
  EXPECT_FALSE(third.unchanged);
  EXPECT_EQ(third.seq, 2);
  EXPECT_NE(third.digest, first.digest);
}

// The plan item wins when there is one; otherwise the key is the kind, followed by a slash and the
// source reference if that is set.
TEST_F(SentBookTest, SourceKeys) {
  auto o = reading("");
  EXPECT_EQ(sourceKey(o), "file_meta");
  o.source.sourceRef = "ref";
  EXPECT_EQ(sourceKey(o), "file_meta/ref");
  o.planItem = "it";
  EXPECT_EQ(sourceKey(o), "it");
}

TEST_F(SentBookTest, DailyFullResendIsSpreadPerKey) {
  // FNV-1a of "item-1" fixes its spread; the same on every agent.
  int64_t spreadMs = int64_t(fnv1a32("item-1") % 1000) * 21'600;
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  Time now = clock.now();
  int64_t f = base::unixSeconds(now);
  // The spread is 0 to 999 steps of 21.6 s, so at most 21,578.4 s, just under six hours. That is
  // why 24 h and 21,579 s is due for "x" without working out its hash, and 23 h is not due for it.
  // A full time of 0 is due at once.
  struct {
    std::string key;
    int64_t f;
    Time at;
    bool due;
  } cases[] = {{"item-1", 0, now, true},
               {"item-1", f, now + 24h + std::chrono::milliseconds(spreadMs) - 1ms, false},
               {"item-1", f, now + 24h + std::chrono::milliseconds(spreadMs), true},
               {"x", f, now + 23h, false},
               {"x", f, now + 24h + 21'579s, true},
               // Damaged books: no overflow, a time far ahead is never due, one far back always.
               {"x", INT64_MAX, now, false},
               {"x", INT64_MIN + 1, now, true},
               {"x", -f, now, true}};
  for (const auto& c : cases) EXPECT_EQ(fullDue(c.key, c.f, c.at), c.due) << c.key << " " << c.f;

  auto first = emit(reading("item-1"));
  clock.advance(24h + std::chrono::milliseconds(spreadMs) - 1s);
  // One second early the reading is only confirmed, and a confirmation does not move the time of
  // the last full send. The next second therefore completes the period counted from the first
  // send.
  EXPECT_TRUE(emit(reading("item-1")).unchanged);
  clock.advance(1s);
  auto due = emit(reading("item-1"));
  EXPECT_FALSE(due.unchanged);
  // The digest is the old one but the number is new: a repeated full record counts as a send of
  // its own.
  EXPECT_EQ(due.seq, 2);
  EXPECT_EQ(due.digest, first.digest);
}

// Records that report events, losses or counts above zero must go out each time, since an equal
// second one is a new occurrence. The table pairs such records with near misses: an empty list, a
// zero total, an error status, or the same data under another kind.
TEST_F(SentBookTest, AlwaysFullRecords) {
  struct {
    const char* name;
    std::string kind, status;
    const char* data;
    bool alwaysFull;
  } cases[] = {
      {"events", "eventlog", "ok", R"({"events":[{"id":1}]})", true},
      {"no events", "eventlog", "ok", R"({"events":[],"matched":0,"gap":""})", false},
      {"counter", "log_reader", "partial", R"({"matched":3})", true},
      {"float counter", "log_reader", "ok", R"({"dropped":0.5})", true},
      {"zero summary", "journald", "ok", R"({"summary":{"total":0}})", false},
      {"summary", "journald", "ok", R"({"summary":{"total":2}})", true},
      {"overflow", "file_watch", "ok", R"({"overflow":true})", true},
      {"gap", "eventlog", "ok", R"({"gap":{"from":1}})", true},
      {"error status", "eventlog", "error", R"({"events":[{"id":1}]})", false},
      {"other kind", "file_meta", "ok", R"({"events":[{"id":1}]})", false},
      {"osquery added", "osquery", "ok", R"({"action":"added","rows":[]})", true},
      {"osquery snapshot", "osquery", "ok", R"({"action":"snapshot","rows":[]})", false},
      // A second loss of the same size is another loss.
      {"queue loss", "queue", "partial",
       R"({"log_type":"obs","dropped_lines":5,"dropped_bytes":500,"block_bytes":4096,"buffer_max_mb":1})", true},
  };
  for (const auto& c : cases) {
    auto o = reading("", c.kind);
    o.status = c.status;
    if (c.kind == "queue") o.reasonCode = "queue_loss";
    o.data = bj::parse(c.data);
    auto d = obsDigest(o, false);
    EXPECT_EQ(d.alwaysFull, c.alwaysFull) << c.name;
    // An empty digest is the mark of such a record, and the two answers must agree in each case.
    EXPECT_EQ(d.digest.empty(), c.alwaysFull) << c.name;
  }
  // Always-full records carry seq but no digest, and stay out of re-syncs.
  auto ev = reading("ev", "eventlog");
  ev.data = bj::parse(R"({"events":[{"id":1}]})");
  auto d1 = emit(ev);
  auto d2 = emit(ev);
  EXPECT_FALSE(d2.unchanged);
  EXPECT_EQ(d2.seq, 2);
  EXPECT_TRUE(d2.digest.empty());
  // The entry exists and carries the number, so later sends count on from it, but it has no digest
  // that a reading could match.
  EXPECT_TRUE(book->item("ev")->d.empty());
  emit(reading("plain"));
  confirms();
  // The first call runs whatever the interval, as no re-sync was done before. Only "plain" has a
  // digest to state.
  book->maybeResync(1h);
  auto recs = confirms();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].at("items").as_array().size(), 1u);
  EXPECT_EQ(recs[0].at("items").at(0).at("item").as_string(), "plain");
}

// The helper builds one config reading with one file; status "ok" stands for a file that was read
// and carries content, "unchanged" for one left out.
TEST_F(SentBookTest, FilesWithRevisions) {
  auto cfg = [](std::string status, int64_t rev) {
    auto o = reading("cfg", "config");
    observedFile f;
    f.path = "C:\\app\\a.conf";
    f.status = status;
    f.fileClass = "normal";
    f.sourceRevision = rev;
    f.rawChanged = status == "ok" ? rawChange::yes : rawChange::no;
    f.content = status == "ok" ? "masked" : "";
    o.files = {f};
    return o;
  };
  emit(cfg("ok", 1), true);
  // The digest equals the first one, but a file was read, and that alone makes the record full. It
  // takes seq 2, the number the confirmation below repeats.
  EXPECT_FALSE(emit(cfg("ok", 1), true).unchanged);
  // "ok" and "unchanged" hash alike and content is not hashed: once no file was read, it is confirmed.
  auto u1 = emit(cfg("unchanged", 1), true);
  EXPECT_TRUE(u1.unchanged);
  EXPECT_EQ(u1.seq, 2);
  // A new revision changes the digest even though the file itself was left out of the reading.
  EXPECT_FALSE(emit(cfg("unchanged", 2), true).unchanged);
  // Without file revisions the files are hashed as they are, less the raw change answer.
  auto a = cfg("ok", 1), b = cfg("ok", 1);
  b.files[0].rawChanged = rawChange::unknown;
  EXPECT_EQ(obsDigest(a, false).digest, obsDigest(b, false).digest);
  // fileRead is reported only when the caller works with file revisions; without them the same
  // files do not block a confirmation.
  EXPECT_FALSE(obsDigest(a, false).fileRead);
  EXPECT_TRUE(obsDigest(a, true).fileRead);
}

TEST_F(SentBookTest, VolatileMembersLeaveTheDigest) {
  auto base = [](const char* kind, const char* ref, const char* data) {
    auto o = reading("", kind);
    o.source.sourceRef = ref;
    o.data = bj::parse(data);
    return obsDigest(o, false).digest;
  };
  // Members that change with each run are dropped per kind: "scanned" is ignored for log_reader
  // but counts for file_meta. Packet and byte counters inside a row's line are ignored only for
  // the rule sources, known by their reference or by the query text; the same brackets under the
  // reference "other" make a difference. The pair that differs in "x" shows that the rest of such
  // a line still counts.
  struct {
    const char* kind;
    const char* ref;
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"probe", "", R"({"v":1,"took_ms":5,"revision":1,"changed_at":"x"})",
       R"({"v":1,"took_ms":9,"revision":2,"changed_at":"y"})", true},
      {"probe", "", R"({"v":1})", R"({"v":2})", false},
      {"log_reader", "", R"({"scanned":10,"n":1})", R"({"scanned":20,"n":1})", true},
      {"file_meta", "", R"({"scanned":10})", R"({"scanned":20})", false},
      {"osquery", "wp:kyv_port_redirects", R"({"rows":[{"line":"-A X -j ACCEPT [12:345]"},{"line":"# gen 1"}]})",
       R"({"rows":[{"line":"-A X -j ACCEPT [99:1]"},{"line":"# gen 2"}]})", true},
      {"osquery", "",
       R"({"query":"select * from kyv_inbound_filter","rows":[{"line":"{\"packets\": 4, \"bytes\":10,\"x\":1}"}]})",
       R"({"query":"select * from kyv_inbound_filter","rows":[{"line":"{\"packets\":7,\"bytes\": 99,\"x\":1}"}]})",
       true},
      {"osquery", "",
       R"({"query":"select * from kyv_inbound_filter","rows":[{"line":"{\"packets\":4,\"bytes\":10,\"x\":1}"}]})",
       R"({"query":"select * from kyv_inbound_filter","rows":[{"line":"{\"packets\":4,\"bytes\":10,\"x\":2}"}]})",
       false},
      {"osquery", "other", R"({"rows":[{"line":"[1:2]"}]})", R"({"rows":[{"line":"[3:4]"}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base(c.kind, c.ref, c.a) == base(c.kind, c.ref, c.b), c.same) << c.a;

  // A comment line is dropped as a whole (no value), and a closed counter bracket is emptied. An
  // unclosed bracket, or a space before the colon, does not fit the pattern and leaves the line as
  // it was.
  struct {
    const char* in;
    std::optional<std::string> want;
  } lines[] = {{"# comment", std::nullopt},
               {"-A IN -p tcp [10:200] x [3:4]", "-A IN -p tcp [] x []"},
               {R"({"packets": 12, "bytes": 34})", R"({"packets":0,"bytes":0})"},
               {R"({"packets" : 12,"bytes":34})", R"({"packets" : 12,"bytes":34})"},
               {"[1:2", "[1:2"}};
  for (const auto& l : lines) EXPECT_EQ(steadyRuleLine(l.in), l.want) << l.in;
  // Identifiers and times of a reading do not enter the digest.
  auto x = reading("i"), y = reading("i");
  y.planVersion = 5;
  y.readBatchAt = "t";
  y.window = windowV2{"a", "b"};
  y.seq = 4;
  EXPECT_EQ(obsDigest(x, false).digest, obsDigest(y, false).digest);
  // The subject says what the reading is about, so unlike the fields above it must change the
  // digest.
  y.subject = subjectV2{.path = "C:\\x"};
  EXPECT_NE(obsDigest(x, false).digest, obsDigest(y, false).digest);
}

// The digests held in sent.json are compared after an upgrade too: the same record keeps its digest.
TEST_F(SentBookTest, DigestsStayAsStored) {
  // A failure here means the digest computation changed: after an upgrade the saved digests would
  // no longer match, and unchanged sources would go out in full again. The data cover escapes,
  // nesting, a small fraction, the largest unsigned 64-bit number and an object of 18 keys, where
  // a change in writing numbers or ordering keys would show.
  struct {
    const char* kind;
    const char* data;
    const char* want;
  } cases[] = {
      {"probe", R"({"v":1,"took_ms":5,"b":[{"z":1,"a":[true,null,-2.5e-7]}],"revision":3,"a":"\u0000x\u2028"})",
       "0f9478c7235d175ad65239057615b019"},
      {"log_reader",
       R"({"scanned":10,"n":1,"changed_at":"t","rows":[{"k19":1,"k3":2,"k1":3,"k2":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18}]})",
       "edd55b190ddc45e3a33411526ad1d1c4"},
      {"osquery",
       R"({"query":"select * from kyv_port_redirects","rows":[{"line":"-A X [1:2]","n":18446744073709551615}],"took_ms":1})",
       "5a628ba7cb9f78547cc85015b8b7f43b"},
  };
  for (const auto& c : cases) {
    auto o = reading("golden", c.kind);
    o.data = bj::parse(c.data);
    EXPECT_EQ(obsDigest(o, false).digest, c.want) << c.kind;
  }
}

// 600 confirmations make one full batch of 500 and a rest of 100. The first 300 are queued at t0
// and the others two seconds later.
TEST_F(SentBookTest, ConfirmationsAreBatched) {
  Time t0 = clock.now();
  for (int i = 0; i < 600; i++) {
    if (i == 300) clock.advance(2s);
    book->confirmUnchanged(fmt::format("k{:04}", i), 1, std::string(32, 'a'), "at", i == 0 ? "batch" : "");
    if (i == 499) {
      auto r = confirms();
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].at("items").as_array().size(), 500u);
    }
  }
  EXPECT_EQ(book->pendingCount(), 100u);
  // The timer started by the first entry at t0 keeps running after the full batch went out, so the
  // remaining 100 leave at t0 + 5 s although they were queued at t0 + 2 s.
  clock.set(t0 + 5s - 1ms);
  EXPECT_TRUE(confirms().empty());
  clock.set(t0 + 5s);
  auto r = confirms();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].at("items").as_array().size(), 100u);
  EXPECT_EQ(r[0].at("items").at(0).at("item").as_string(), "k0500");
  EXPECT_EQ(book->pendingCount(), 0u);
  // The timer that k0500 started, due at t0 + 7 s, finds the queue empty and spools no record.
  clock.advance(1h);
  EXPECT_TRUE(confirms().empty());
}

TEST_F(SentBookTest, ConfirmationRecordAndFullSendDropsPending) {
  // "b" is queued before "a", but the record lists them by key, because the queue is a sorted map.
  book->confirmUnchanged("b", 2, "dd", "2026-03-01T08:05:09Z", "");
  book->confirmUnchanged("a", 1, "cc", "2026-03-01T08:05:09Z", "2026-03-01T08:05:00Z");
  book->confirmUnchanged("a", 1, "cc", "2026-03-01T08:06:09Z", "");  // replaces the older one
  book->confirmUnchanged("c", 1, "ee", "x", "");
  // The full send of "c" takes its queued confirmation away; otherwise the old digest under seq 1
  // would go out after the new record with seq 2.
  ASSERT_TRUE(book->sent("c", 2, "ff", [] { return base::ok(); }));
  clock.advance(5s);
  EXPECT_EQ(book->pendingCount(), 0u);
  // The raw line is compared here, not the parsed record, so the order of the members and the
  // left-out optional ones are checked as well. "sent_at" is the time of the flush, five seconds
  // after the start.
  auto segs = buf->NextN(10, 0, nullptr).segs;
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].Lines[0],
            R"({"schema":"kyv.confirm.v1","node_key":"node-1","tenant_id":"tenant-1","sent_at":"2027-01-15T08:00:05Z",)"
            R"("items":[{"item":"a","seq":1,"digest":"cc","at":"2026-03-01T08:06:09Z"},)"
            R"({"item":"b","seq":2,"digest":"dd","at":"2026-03-01T08:05:09Z"}]})");
  // A failed store leaves the entry as it was.
  auto st = book->sent("c", 3, "gg", [] { return base::fail("disk full"); });
  EXPECT_FALSE(st);
  // The number 3 was not recorded, so the entry still stands at 2.
  EXPECT_EQ(book->item("c")->n, 2);
}

TEST_F(SentBookTest, ResyncInRecordsOfFiveHundred) {
  // The names are padded to four digits so that the order of the keys is the order of the numbers,
  // which the checks on the first and last entry need. 1234 sources give 500, 500 and 234.
  for (int i = 0; i < 1234; i++) emit(reading(fmt::format("item-{:04}", i)), false, false);
  confirms();
  book->maybeResync(1h);
  auto r = confirms();
  ASSERT_EQ(r.size(), 3u);
  size_t sizes[] = {500, 500, 234};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(r[i].at("items").as_array().size(), sizes[i]);
    EXPECT_EQ(r[i].at("resync"), true);
    for (const auto& e : r[i].at("items").as_array()) EXPECT_FALSE(e.as_object().contains("at"));
  }
  EXPECT_EQ(r[0].at("items").at(0).at("item").as_string(), "item-0000");
  EXPECT_EQ(r[2].at("items").at(233).at("item").as_string(), "item-1233");
  // Within the interval nothing; after it again.
  clock.advance(59min);
  book->maybeResync(1h);
  EXPECT_TRUE(confirms().empty());
  // Now exactly one hour has passed since the last re-sync, and a full interval is already enough.
  clock.advance(1min);
  book->maybeResync(1h);
  EXPECT_EQ(confirms().size(), 3u);
  // Without a spool nothing is re-stated and nothing fails.
  host.buf = nullptr;
  clock.advance(2h);
  book->maybeResync(1h);
}

// Covers both halves of a request: the digest is cleared each time, while the immediate re-reading
// is limited to once in five minutes per source.
TEST_F(SentBookTest, NeedFullIsDamped) {
  emit(reading("a"));
  emit(reading("b"));
  // Puts a file of "a" into the revision book as observed and sent, the state needFull() has to
  // undo. The U+0000 is added as a single character, because inside a literal it would end the
  // text.
  revs.observe(std::string("a") + '\0' + "C:\\f", "x", "", clock.now());
  revs.sent(std::string("a") + '\0' + "C:\\f", "", "normal", clock.now());
  book->confirmUnchanged("a", 1, book->item("a")->d, "at", "");
  book->needFull({"a", "unknown"});
  EXPECT_TRUE(book->item("a")->d.empty());
  EXPECT_EQ(book->pendingCount(), 0u);
  ASSERT_EQ(host.reruns.size(), 1u);
  EXPECT_EQ(host.reruns[0], std::vector<std::string>{"a"});
  // The log counts the keys asked for, the unknown one included, and separately those read again
  // at once.
  EXPECT_EQ(sink->grep("msg=NEED_FULL items=2 read_now=1").size(), 1u);
  // Its files are sent in full again.
  EXPECT_TRUE(revs.observe(std::string("a") + '\0' + "C:\\f", "x", "", clock.now()).sendAgain);
  // The next reading is full, with the next sequence number.
  auto d = emit(reading("a"));
  EXPECT_FALSE(d.unchanged);
  EXPECT_EQ(d.seq, 2);
  // Asked again within 5 minutes: the digest is cleared, the source not re-read.
  clock.advance(4min);
  book->needFull({"a"});
  EXPECT_TRUE(book->item("a")->d.empty());
  EXPECT_EQ(host.reruns.size(), 1u);
  EXPECT_EQ(sink->grep("msg=NEED_FULL items=1 read_now=0").size(), 1u);
  // Five minutes after the first request "a" may be read again: the damped request at four minutes
  // did not restart the wait. "b" was not asked for before, so it goes at once.
  clock.advance(1min);
  book->needFull({"a", "b"});
  ASSERT_EQ(host.reruns.size(), 2u);
  EXPECT_EQ(host.reruns[1], (std::vector<std::string>{"a", "b"}));
  // An empty list asks for nothing and returns before any re-run.
  book->needFull({});
  EXPECT_EQ(host.reruns.size(), 2u);
}

TEST_F(SentBookTest, SavedBookSurvivesARestartAndKeepsTheNewest) {
  Time t0 = clock.now();
  // One source more than the book keeps, so a single entry has to go. Its full send is one second
  // older than the others, which makes the choice certain.
  for (size_t i = 0; i <= kSentKeys; i++) {
    clock.set(t0 + std::chrono::seconds(i == 0 ? 0 : 1));  // k00000 is the oldest
    emit(reading(fmt::format("k{:05}", i)), false, false);
  }
  // The save was scheduled by the first send and is due five seconds after it; in the loop the
  // clock moved by only one second, so this is the first save.
  clock.advance(5s);  // the delayed save
  auto v = bj::parse(testutil::readFile(fs::path(dir) / "sent.json"));
  const auto& items = v.at("items").as_object();
  EXPECT_EQ(items.size(), kSentKeys);
  EXPECT_FALSE(items.contains("k00000"));
  EXPECT_TRUE(items.contains("k00001"));
  EXPECT_EQ(items.at("k00001").at("n"), 1);
  EXPECT_EQ(items.at("k00001").at("d").as_string().size(), 32u);

  sentBook again(log, clock, dir, host, &revs);
  auto d = again.decide(reading("k00001"), false);
  EXPECT_TRUE(d.unchanged);
  EXPECT_EQ(d.seq, 1);
  // The dropped source is unknown after the restart and starts with a full record.
  EXPECT_FALSE(again.decide(reading("k00000"), false).unchanged);
}

// Killed before the delayed save: the sequence number handed out is in the journal, and the next
// full observation of the source goes on above it, never again with seq 1.
TEST_F(SentBookTest, ASeqHandedOutIsOnDiskBeforeItsObservation) {
  auto first = emit(reading("item-1"));
  ASSERT_EQ(first.seq, 1);
  // The clock has not moved, so the delayed save has not run and the journal alone holds the
  // number.
  EXPECT_FALSE(fs::exists(fs::path(dir) / "sent.json"));
  {
    // A second book on the same folder sees what a new process would find after a kill. It only
    // decides and so changes nothing on disk for the steps below.
    sentBook killed(log, clock, dir, host, &revs);
    auto d = killed.decide(reading("item-1"), false);
    EXPECT_FALSE(d.unchanged) << "what was sent under seq 1 is not known";
    // The line for seq 1 names 64 as the highest number held, and the source goes on above that
    // with 65.
    EXPECT_EQ(d.seq, 1 + kSeqAhead) << "the journal held the numbers ahead of seq 1";
  }
  // Once the book is saved the journal's lines are in it: a restart confirms as before.
  clock.advance(kSentSaveWait);
  EXPECT_FALSE(fs::exists(fs::path(dir) / "sent.journal.old"));
  sentBook saved(log, clock, dir, host, &revs);
  auto d = saved.decide(reading("item-1"), false);
  EXPECT_TRUE(d.unchanged);
  EXPECT_EQ(d.seq, 1);
}

// The book saved while a send is being stored (emitters store outside the book's lock): the
// snapshot replaces the journal, so it holds the number in flight, and not the digest of an older
// send under it.
TEST_F(SentBookTest, ASaveDuringAStoreKeepsTheNumberInFlight) {
  emit(reading("item-1"));
  auto changed = reading("item-1");
  changed.data = bj::object{{"rows", bj::array{3}}};
  auto d = book->decide(changed, false);
  ASSERT_EQ(d.seq, 2);
  ASSERT_TRUE(book->sent(d.key, d.seq, d.digest, [&]() -> base::Status {
    // Saving from inside the storing step works only because sent() holds no lock of the book
    // while it runs; with mu_ held, this call would block itself.
    book->write();
    auto v = bj::parse(testutil::readFile(fs::path(dir) / "sent.json"));
    // The entry still says 1 with the old digest while 2 is in flight, so the number 2 is written
    // alone, without "d" or "f".
    EXPECT_EQ(v.at("items").at("item-1"), bj::parse(R"({"n":2})"));
    EXPECT_FALSE(fs::exists(fs::path(dir) / "sent.journal.old"));
    return base::ok();  // and the process is killed before the next save
  }));
  sentBook killed(log, clock, dir, host, &revs);
  auto again = killed.decide(reading("item-1"), false);
  EXPECT_FALSE(again.unchanged);
  // The snapshot holds 2 and its journal line is gone, so the next number is 3 and not a jump past
  // 64.
  EXPECT_EQ(again.seq, 3);
}

// Many numbers of a few sources, killed at points before and after the snapshot: every number
// stored is in the journal's lines (or the snapshot) before its store runs, the sources cost one
// journal line per kSeqAhead numbers, and after the kill each source goes on above all it used.
TEST_F(SentBookTest, NumbersHeldAheadAreNeverHandedOutTwice) {
  struct killCase {
    const char* name;
    int sends;      // per source
    int saveAfter;  // a snapshot after this many sends of each source; 0: none
  };
  // With 64 numbers per line, 10 sends fit in one line and 197 sends need four. The two cases with
  // a save place it at send 32, with half a line unused, and at send 64, where the line is just
  // used up.
  const killCase cases[] = {
      {"within one line", 10, 0},
      {"across lines", 3 * kSeqAhead + 5, 0},
      {"a save in the middle", 2 * kSeqAhead, kSeqAhead / 2},
      {"a save at a line's end", 2 * kSeqAhead + 1, kSeqAhead},
  };
  const std::vector<std::string> sources = {"item-a", "item-b", "item-c"};
  std::string data;
  // Reads the files themselves, not the book's memory, and returns the highest number held for a
  // source and how many lines name it. The rotated journal is read too, as its lines count until a
  // snapshot has replaced them.
  auto journaled = [&](const std::string& key) {
    int64_t top = 0;
    size_t lines = 0;
    for (const char* name : {"sent.journal.old", "sent.journal"}) {
      std::ifstream in(fs::path(data) / name);
      for (std::string l; std::getline(in, l);) {
        std::string k;
        int64_t n = 0;
        if (!readNumberLine(l, k, n) || k != key) continue;
        top = std::max(top, n);
        lines++;
      }
    }
    return std::pair{top, lines};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data = dir + "/" + c.name;
    fs::create_directories(data);
    std::map<std::string, int64_t> used;
    {
      sentBook b(log, clock, data, host, &revs);
      for (int i = 1; i <= c.sends; i++) {
        for (const auto& key : sources) {
          auto o = reading(key);
          // The data change with each round, so no reading is confirmed and the number equals the
          // round.
          o.data = bj::object{{"round", i}};
          auto d = b.decide(o, false);
          ASSERT_FALSE(d.unchanged);
          ASSERT_TRUE(b.sent(d.key, d.seq, d.digest, [&]() -> base::Status {
            // The number is on disk before its observation is stored.
            EXPECT_GE(journaled(key).first, d.seq);
            return base::ok();
          }));
          used[key] = d.seq;
        }
        // The clock stands still in this test, so this call is the only save that happens.
        if (i == c.saveAfter) b.write();
      }
      if (c.saveAfter == 0) {
        // Rounded up: (197 + 63) / 64 gives 4 lines per source, (10 + 63) / 64 gives 1.
        for (const auto& key : sources) EXPECT_EQ(journaled(key).second, size_t((c.sends + kSeqAhead - 1) / kSeqAhead));
      }
    }  // killed: no stop, no save
    sentBook again(log, clock, data, host, &revs);
    for (const auto& key : sources) {
      EXPECT_EQ(used[key], c.sends);
      auto d = again.decide(reading(key), false);
      // How far the number jumps depends on the last line: 10 sends are followed by 65, while 128
      // sends with a save after 32 are followed by 161, since the lines then end at 96 and 160.
      // Only going above the used numbers is required.
      EXPECT_GT(d.seq, used[key]) << key;
      EXPECT_FALSE(d.unchanged) << key;
    }
  }
}

// The number must be on disk before its observation exists, so a failed append has to end the send
// before the storing step runs.
TEST_F(SentBookTest, AJournalThatCannotBeWrittenStoresNothing) {
  bookWrites writes(log);
  sentBook b(log, clock, dir, host, &revs, &writes);
  fs::create_directories(fs::path(dir) / "sent.journal");  // cannot be opened for writing
  auto d = b.decide(reading("item-1"), false);
  bool stored = false;
  auto st = b.sent(d.key, d.seq, d.digest, [&] {
    stored = true;
    return base::ok();
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(stored);
  // Neither decide() nor the failed send left an entry, so the source stays unknown to the book.
  EXPECT_FALSE(b.item("item-1"));
  // The failed append is counted once, although no flush was tried after it.
  EXPECT_EQ(writes.failures(), 1);
  EXPECT_EQ(sink->grep("book not written").size(), 1u);
}

// The saved number is the largest there is, and adding one would overflow. It stays at INT64_MAX,
// and the reading is full because the saved digest does not match.
TEST_F(SentBookTest, ADamagedBookCannotMakeANumberOverflow) {
  std::ofstream(fs::path(dir) / "sent.json")
      << R"({"items":{"item-1":{"n":9223372036854775807,"d":"x","f":9223372036854775807}}})";
  sentBook b(log, clock, dir, host, &revs);
  auto d = b.decide(reading("item-1"), false);
  EXPECT_FALSE(d.unchanged);
  EXPECT_EQ(d.seq, INT64_MAX);
}

TEST_F(SentBookTest, UnreadableBookStartsEmpty) {
  // The number is text, which makes this one entry bad, and with it the whole file is set aside.
  std::ofstream(fs::path(dir) / "sent.json") << R"({"items":{"a":{"n":"one"}}})";
  sentBook b(log, clock, dir, host, &revs);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(sink->grep("book unreadable; set aside and started empty").size(), 1u);
  // Unknown members and a null entry are no damage: "x" and "y" are ignored, "a" is skipped, and
  // "b" is loaded with its values.
  std::ofstream(fs::path(dir) / "sent.json") << R"({"items":{"a":null,"b":{"n":3,"d":"ab","f":5,"x":1}},"y":2})";
  sentBook c(log, clock, dir, host, &revs);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.item("b")->n, 3);
  EXPECT_EQ(c.item("b")->f, 5);
}

}  // namespace
}  // namespace halvarine::agent
