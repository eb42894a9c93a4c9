// osqueryd's result and status lines as observations, over a fake host with a real observation hub.
#include "internal/agent/osquery/intake.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/osquery/osqhost_testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Builds the JSON text of n one-column rows: rowsOf(2) gives [{"n":"0"},{"n":"1"}] and rowsOf(0)
// gives []. The numbers are quoted because decodeResult refuses a row with a cell that is not a
// text.
std::string rowsOf(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? ",{\"n\":\"" : "{\"n\":\"") + std::to_string(i) + "\"}";
  return s + "]";
}

// Every line is decoded with a limit of 10 rows, which no case reaches, so only the shape of the
// line decides the outcome. A refused line is checked for its refusal alone; an accepted one must
// carry the name "q" and exactly the parts its case lists.
TEST(DecodeResultTest, Shapes) {
  struct tc {
    std::string name, line;
    bool ok;
    // The defaults assert too: a case that leaves them out expects no snapshot rows, no diff and
    // no columns.
    size_t snapshot = 0;
    bool diff = false;
    bool columns = false;
  };
  // Null is not treated alike everywhere. A null snapshot is an empty list, a null row still
  // counts as a row, and null columns leave Columns unset, yet a null diffResults fails the line.
  // The last three cases fix where reading may end: a line cut off inside an array is refused,
  // while one that stops after a finished member, or has more text behind its closing brace, is
  // accepted.
  std::vector<tc> cases = {
      {"snapshot", R"({"name":"q","action":"snapshot","snapshot":[{"a":"1"},null]})", true, 2},
      {"null snapshot", R"({"name":"q","snapshot":null})", true, 0},
      {"event form", R"({"name":"q","action":"removed","columns":{"a":"1"}})", true, 0, false, true},
      {"null columns", R"({"name":"q","columns":null})", true},
      {"diff", R"({"name":"q","diffResults":{"added":[{"a":"1"}],"removed":null,"x":[1,{"y":[]}]}})", true, 0, true},
      {"other members read over",
       R"({"hostIdentifier":"h","numerics":false,"epoch":1,"x":{"a":[1,2,{"b":null}]},"name":"q"})", true},
      {"null texts change nothing", R"({"name":"q","action":null,"kyv_error":null})", true},
      {"cell not a text", R"({"name":"q","snapshot":[{"a":1}]})", false},
      {"row not an object", R"({"name":"q","snapshot":["a"]})", false},
      {"rows not an array", R"({"name":"q","snapshot":{"a":"1"}})", false},
      {"name not a text", R"({"name":5})", false},
      {"diff not an object", R"({"name":"q","diffResults":null})", false},
      {"not an object", R"(["name"])", false},
      {"not JSON", "name=q", false},
      {"empty", "", false},
      {"broken inside a member", R"({"name":"q","snapshot":[{"a":"1"})", false},
      {"ends between members", R"({"name":"q","snapshot":[{"a":"1"}])", true, 1},
      {"trailing data not read", R"({"name":"q"} garbage)", true},
  };
  for (const auto& c : cases) {
    auto r = decodeResult(c.line, 10);
    // Has to be an ASSERT: the checks below dereference r, which holds no value if a line expected
    // to decode did not.
    ASSERT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error().text());
    if (!r) continue;
    EXPECT_EQ(r->Name, "q") << c.name;
    EXPECT_EQ(r->Snapshot.size(), c.snapshot) << c.name;
    EXPECT_EQ(r->DiffResults.has_value(), c.diff) << c.name;
    EXPECT_EQ(r->Columns.has_value(), c.columns) << c.name;
  }
}

// Three lines with a limit of 2 tell apart dropping rows from ending the read. In the first, 5 and
// [] would fail as rows in the Shapes test, but stand past the limit; the name comes after the
// list, so the reader must still work through the whole list to find it.
TEST(DecodeResultTest, RowLimit) {
  // Past the limit rows are read over unbuilt, whatever they are.
  auto r = decodeResult(R"({"snapshot":[{"a":"1"},{"a":"2"},{"a":"3"},5,[]],"name":"q","action":"snapshot"})", 2);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Snapshot.size(), 2u);
  // A snapshot that named itself first is read no further than the limit.
  auto s =
      decodeResult(R"({"name":"q","action":"snapshot","snapshot":[{"a":"1"},{"a":"2"},{"a":1}, this is never read)", 2);
  // The third row has a numeric cell and the text after it is not JSON, so success is only
  // possible if reading stopped once two rows were held.
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Snapshot.size(), 2u);
  // A diff list does not end the reading at the limit: what follows is still read.
  auto d = decodeResult(
      R"({"name":"q","action":"x","diffResults":{"added":[{"a":"1"},{"a":"2"},{"a":"3"}]},"kyv_error":5})", 2);
  // The refusal is the proof: kyv_error is a number, which fails the line only if the reader went
  // on past the cut "added" list and reached it.
  EXPECT_FALSE(d);
}

// Once a larger unit appears the smaller ones are written even at zero, so 2h is 2h0m0s; 3661 s
// splits into 3600 + 60 + 1, hence 1h1m1s. Below one second the unit changes to ms, µs or ns, and
// a fraction loses its trailing zeros: 1500 µs is 1.5ms.
TEST(GoDurationTest, Forms) {
  struct tc {
    base::duration d;
    std::string want;
  };
  std::vector<tc> cases = {{60s, "1m0s"},     {90s, "1m30s"}, {2h, "2h0m0s"}, {1500ms, "1.5s"}, {300ms, "300ms"},
                           {1500us, "1.5ms"}, {7us, "7µs"},   {42ns, "42ns"}, {0s, "0s"},       {3661s, "1h1m1s"}};
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want);
}

// The tests feed lines to in_ and read the outcome from host_: observations in emitted, row limits
// in limits, log lines in sink. Plan items, batch times and the clock are set on host_ beforehand.
// GoogleTest builds a new fixture for each test, so revisions and coalesced status keys do not
// carry over from one test to another.
class IntakeTest : public ::testing::Test {
 protected:
  // Makes a plan item of kind osquery. The query text matters to the tests: whether the lockout
  // column is added depends on it, not on the item's id.
  planItem item(std::string id, std::string query) {
    planItem it;
    it.id = std::move(id);
    it.publisher = "kyv";
    it.kind = "osquery";
    // The optional source must hold a value before its fields are set through the arrow below.
    it.source = planSource{};
    it.source->kind = "osquery";
    it.source->query = std::move(query);
    return it;
  }
  // The data object of the i-th emitted observation. The reference points into host_.emitted, so
  // it must be fetched again after that list is cleared or grows; an index past the end throws and
  // fails the test.
  const bj::object& data(size_t i = 0) { return host_.emitted.at(i).data->as_object(); }

  testutil::fakeOsqueryHost host_;
  lockoutPolicy policy_{1800, 1800, 5};
  // While this is set, each policy read fails with it; policy_ is then not looked at.
  std::optional<base::Error> policyErr_;
  // Declared last because it keeps a reference to host_ and its reader reaches policy_ and
  // policyErr_ through this: members are built in order and destroyed in reverse, so all three
  // outlive it. The reader captures this and not a copy, so a test can change the policy between
  // two lines.
  osqueryIntake in_{host_, [this]() -> base::Result<lockoutPolicy> {
                      if (policyErr_) return base::fail(*policyErr_);
                      return policy_;
                    }};
};

// The first two lines are well-formed results under a wrong kind, and nothing may come of them.
// The loop then shows that a line with no name or an empty one is dropped with the same warning as
// a line that is not JSON.
TEST_F(IntakeTest, LinesThatAreNotResults) {
  in_.osqueryLine("results", R"({"name":"q","snapshot":[]})");
  in_.osqueryLine("", R"({"name":"q","snapshot":[]})");
  EXPECT_TRUE(host_.emitted.empty());
  for (const std::string& line : {std::string("not json at all"), std::string(R"({"snapshot":[]})"),
                                  std::string(R"({"name":"","snapshot":[]})")}) {
    // Emptied for each line, so that the count of one below belongs to this line alone.
    host_.sink->clear();
    in_.osqueryLine("result", line);
    EXPECT_TRUE(host_.emitted.empty()) << line;
    auto w = host_.sink->grep("osquery result line not understood; dropped");
    ASSERT_EQ(w.size(), 1u) << line;
    // The warning gives the length in place of the text; for "not json at all" it holds bytes=15.
    EXPECT_NE(w[0].find("bytes=" + std::to_string(line.size())), std::string::npos) << w[0];
    EXPECT_EQ(w[0].find(line), std::string::npos) << "the content is not logged";
  }
}

// Each case is one line and the whole observation expected of it. An optional member of the data
// is checked to be absent, not empty, when the case does not name it.
TEST_F(IntakeTest, ResultShapes) {
  struct tc {
    std::string name, line;
    std::string status, reason, action;
    size_t rows;
    std::optional<size_t> removed;
    bool truncated = false;
    bool error = false;
    bool revision = true;
  };
  // One row more than the 10,000 that are reported, the smallest list that shows a cut.
  std::string big = rowsOf(10'001);
  // When a line carries several forms, the diff wins over the columns and the columns over the
  // snapshot: the line with all three yields 0 rows, from its empty "added" list. A diff without
  // an action is called "differential". In a cut diff the "removed" list is left out altogether.
  // An error makes the status "error" when there are no rows, but "partial" beside at least one.
  std::vector<tc> cases = {
      {"null snapshot", R"({"name":"q","action":"snapshot","snapshot":null})", "ok", "", "snapshot", 0},
      {"10,001 rows", R"({"name":"q","action":"snapshot","snapshot":)" + big + "}", "partial", "quota_exceeded",
       "snapshot", 10'000, std::nullopt, true},
      {"diff", R"({"name":"q","diffResults":{"added":[{"a":"1"}],"removed":[{"a":"0"},{"a":"2"}]}})", "ok", "",
       "differential", 1, 2},
      {"diff cut", R"({"name":"q","diffResults":{"added":)" + big + R"(,"removed":[{"a":"0"}]}})", "partial",
       "quota_exceeded", "differential", 10'000, std::nullopt, true},
      {"event", R"({"name":"q","action":"removed","columns":{"a":"1"}})", "ok", "", "removed", 1},
      {"diff before rows", R"({"name":"q","snapshot":[{"a":"1"}],"diffResults":{"added":[]},"columns":{"a":"2"}})",
       "ok", "", "differential", 0},
      {"columns before snapshot", R"({"name":"q","snapshot":[{"a":"1"},{"a":"2"}],"columns":{"a":"3"}})", "ok", "", "",
       1},
      {"error alone", R"({"name":"q","action":"snapshot","snapshot":[],"kyv_error":"no such table: x"})", "error",
       "source_unreadable", "snapshot", 0, std::nullopt, false, true, false},
      {"error beside rows", R"({"name":"q","action":"snapshot","snapshot":[{"a":"1"}],"kyv_error":"late"})", "partial",
       "source_unreadable", "snapshot", 1, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks use index 0 of both lists, so the previous case's entries have to go first.
    host_.emitted.clear();
    host_.limits.clear();
    in_.osqueryLine("result", c.line);
    ASSERT_EQ(host_.emitted.size(), 1u);
    const auto& o = host_.emitted[0];
    EXPECT_EQ(o.source.kind, "osquery");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.reasonCode, c.reason);
    EXPECT_EQ(o.confirmedAt, o.collectedAt);
    const auto& d = data();
    EXPECT_EQ(d.at("query"), "q");
    EXPECT_EQ(d.at("action"), bj::value(c.action));
    // An error without rows must carry no revision, so that a failed query is not taken for a
    // result that became empty.
    if (c.revision) {
      EXPECT_EQ(d.at("rows").as_array().size(), c.rows);
      EXPECT_TRUE(d.contains("revision") && d.contains("changed_at"));
    } else {
      EXPECT_FALSE(d.contains("rows") || d.contains("revision") || d.contains("changed_at"));
    }
    EXPECT_EQ(d.contains("removed"), c.removed.has_value());
    if (c.removed) {
      EXPECT_EQ(d.at("removed").as_array().size(), *c.removed);
    }
    EXPECT_EQ(d.contains("truncated"), c.truncated);
    EXPECT_EQ(d.contains("error"), c.error);
    if (c.truncated) {
      ASSERT_EQ(host_.limits[0].size(), 1u);
      EXPECT_EQ(host_.limits[0][0].kind, "rows");
      EXPECT_EQ(host_.limits[0][0].limit, 10'000);
      // Only a lower bound is asked for, since a list whose reading ends at the limit has no known
      // full length.
      EXPECT_GE(host_.limits[0][0].seen, 10'001);
    }
  }
}

// Follows one item through an equal and then a changed result, then sends two names that no plan
// item answers to. Those are still emitted, without a plan item, and their source reference has
// the space or slash turned into an underscore: "wp:gone x" becomes "wp:gone_x".
TEST_F(IntakeTest, ItemsByNameAndRevisions) {
  host_.items["wp:web_1"] = item("web/1", "select a from t");
  host_.batches["wp:web_1"] = "2026-03-01T08:00:00Z";
  in_.osqueryLine("result", R"({"name":"wp:web_1","action":"snapshot","snapshot":[{"a":"1"}]})");
  in_.osqueryLine("result", R"({"name":"wp:web_1","action":"snapshot","snapshot":[{"a":"1"}]})");
  // Moves the fake clock, so that a new changed_at can be told from the old one.
  host_.fakeClock().advance(1h);
  in_.osqueryLine("result", R"({"name":"wp:web_1","action":"snapshot","snapshot":[{"a":"2"}]})");
  in_.osqueryLine("result", R"({"name":"wp:gone x","action":"snapshot","snapshot":[]})");
  in_.osqueryLine("result", R"({"name":"web/1","action":"snapshot","snapshot":[]})");
  ASSERT_EQ(host_.emitted.size(), 5u);
  EXPECT_EQ(host_.emitted[0].planItem, "web/1");
  EXPECT_EQ(host_.emitted[0].readBatchAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(host_.emitted[1].readBatchAt, "") << "a batch time is taken once";
  // Equal rows keep both the revision and its time; the third line, with other rows, raises the
  // revision by exactly one.
  EXPECT_EQ(data(0).at("revision"), data(1).at("revision"));
  EXPECT_EQ(data(0).at("changed_at"), data(1).at("changed_at"));
  EXPECT_EQ(data(2).at("revision").as_int64(), data(1).at("revision").as_int64() + 1);
  EXPECT_NE(data(2).at("changed_at"), data(1).at("changed_at"));
  EXPECT_EQ(host_.emitted[3].planItem, "");
  EXPECT_EQ(host_.emitted[3].source.sourceRef, "wp:gone_x");
  EXPECT_EQ(host_.emitted[4].planItem, "") << "a name without wp: is never looked up";
  EXPECT_EQ(host_.emitted[4].source.sourceRef, "web_1");
}

// The column is chosen by the item's query, here naming the table in capitals. Seconds become
// whole minutes rounded down, so 90 gives "1", and 0xFFFFFFFF gives "-1". The second row already
// has a column of that name, whose "x" must be overwritten.
TEST_F(IntakeTest, LockoutDurationColumn) {
  host_.items["wp:pol"] = item("pol", "select * from SECURITY_PROFILE_INFO");
  host_.items["wp:other"] = item("other", "select * from users");
  struct tc {
    uint32_t seconds;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{{1800, "30"}, {90, "1"}, {0xFFFFFFFFu, "-1"}, {0, "0"}}) {
    host_.emitted.clear();
    policy_.duration = c.seconds;
    in_.osqueryLine("result",
                    R"({"name":"wp:pol","action":"snapshot","snapshot":[{"a":"1"},{"lockout_duration_min":"x"}]})");
    for (const auto& r : data().at("rows").as_array()) EXPECT_EQ(r.at("lockout_duration_min"), bj::value(c.want));
  }
  host_.emitted.clear();
  in_.osqueryLine("result", R"({"name":"wp:other","action":"snapshot","snapshot":[{"a":"1"}]})");
  EXPECT_FALSE(data().at("rows").as_array()[0].as_object().contains("lockout_duration_min"));

  // A change of the column changes the content.
  policy_.duration = 60;
  host_.emitted.clear();
  in_.osqueryLine("result", R"({"name":"wp:pol","action":"snapshot","snapshot":[{"a":"1"}]})");
  policy_.duration = 120;
  in_.osqueryLine("result", R"({"name":"wp:pol","action":"snapshot","snapshot":[{"a":"1"}]})");
  // Both lines carry the same row from osquery, and only the column went from "1" to "2". The
  // revision can rise only if the column is added before the content is compared.
  EXPECT_EQ(data(1).at("revision").as_int64(), data(0).at("revision").as_int64() + 1);

  // A failed read must cost only the column: the row is still emitted, with one warning in the
  // log.
  policyErr_ = base::Error("NetUserModalsGet: 5");
  host_.emitted.clear();
  in_.osqueryLine("result", R"({"name":"wp:pol","action":"snapshot","snapshot":[{"a":"1"}]})");
  EXPECT_FALSE(data().at("rows").as_array()[0].as_object().contains("lockout_duration_min"));
  EXPECT_EQ(host_.sink->grep("security_policy: lockout duration not read").size(), 1u);
}

// 300.7 s until the next run is cut to 300, and a next run already 5 s in the past is reported as
// 0, not as a negative number.
TEST_F(IntakeTest, TimeOuts) {
  in_.osqueryTimedOut("q", 60s, 300700ms);
  in_.osqueryTimedOut("q", 90s, -5s);
  ASSERT_EQ(host_.emitted.size(), 2u);
  EXPECT_EQ(host_.emitted[0].status, "error");
  EXPECT_EQ(host_.emitted[0].reasonCode, "timeout");
  // Compares the whole object, so a stray rows, revision or changed_at member would fail here too.
  EXPECT_EQ(bj::value(data(0)),
            bj::parse(R"({"query":"q","action":"snapshot","timed_out":true,"timeout_s":60,"next_run_s":300})"));
  EXPECT_EQ(host_.emitted[0].errors,
            std::vector<std::string>{"query did not finish within 1m0s; osqueryd was restarted to stop it"});
  EXPECT_EQ(data(1).at("next_run_s"), 0);
  EXPECT_EQ(host_.emitted[1].errors[0], "query did not finish within 1m30s; osqueryd was restarted to stop it");
}

// The clock stands still, so the cases need messages that differ from one another, or the
// coalescer would hold some of them back.
TEST_F(IntakeTest, StatusLines) {
  struct tc {
    std::string line;
    std::string status, reason, severity, message;
  };
  // Both the short and the long member names are read. Severity 1 alone gives "ok"; 0, 2, true and
  // a missing or null severity all give "partial". A message that is an object becomes empty text,
  // while a line that is not a JSON object, such as null, becomes the message as a whole.
  std::vector<tc> cases = {
      {R"({"s":1,"f":"a.cpp","i":10,"m":"warned"})", "ok", "", "1", "warned"},
      {R"({"severity":2,"filename":"b.cpp","line":2.5,"message":"failed"})", "partial", "source_unreadable", "2",
       "failed"},
      {R"({"s":0,"m":"info"})", "partial", "source_unreadable", "0", "info"},
      {R"({"m":"no severity","s":null})", "partial", "source_unreadable", "", "no severity"},
      {R"({"s":true,"m":{"x":1}})", "partial", "source_unreadable", "true", ""},
      {"plain text", "partial", "source_unreadable", "", "plain text"},
      {"null", "partial", "source_unreadable", "", "null"},
  };
  for (const auto& c : cases) {
    host_.emitted.clear();
    in_.osqueryLine("status", c.line);
    ASSERT_EQ(host_.emitted.size(), 1u) << c.line;
    const auto& o = host_.emitted[0];
    EXPECT_EQ(o.source.kind, "osquery_health");
    EXPECT_EQ(o.status, c.status) << c.line;
    EXPECT_EQ(o.reasonCode, c.reason) << c.line;
    EXPECT_EQ(data().at("severity"), bj::value(c.severity)) << c.line;
    EXPECT_EQ(data().at("message"), bj::value(c.message)) << c.line;
    EXPECT_FALSE(data().contains("repeats"));
  }
  // Looks at the last case, the bare null: even without any fields the data has its full four
  // members.
  EXPECT_EQ(data(0).size(), 4u);
}

// A prefix of 16 hex digits, with or without a colon, and any 0x number in either case are left
// out of the comparison. The first line is emitted and the next two are counted.
TEST_F(IntakeTest, StatusLinesCoalesce) {
  auto line = [](std::string m) { return R"({"s":2,"f":"x.cpp","i":1,"m":")" + m + "\"}"; };
  in_.osqueryLine("status", line("0123456789abcdef: lost 0x1F handle"));
  in_.osqueryLine("status", line("FEDCBA9876543210 lost 0xff handle"));
  in_.osqueryLine("status", line("lost 0XAB handle"));
  ASSERT_EQ(host_.emitted.size(), 1u) << "they differ only in a prefix or a 0x number";
  // Exactly the quiet time, so the limit is inclusive. The line that follows goes out with repeats
  // 2, the two held back; it does not count itself.
  host_.fakeClock().advance(kHealthQuiet);
  in_.osqueryLine("status", line("lost 0x0 handle"));
  ASSERT_EQ(host_.emitted.size(), 2u);
  EXPECT_EQ(data(1).at("repeats"), 2);
}

// Fills the coalescer to its 512 keys twice: once with nothing old enough to expire, once with
// three expired keys.
TEST(HealthCoalescerTest, Eviction) {
  base::Time t0(std::chrono::seconds(1'700'000'000));
  // Full of fresh keys: the earliest goes.
  healthCoalescer c;
  for (size_t i = 0; i < kHealthKeys; ++i)
    ASSERT_TRUE(c.admit("k" + std::to_string(i), t0 + std::chrono::milliseconds(i)).emit);
  // The keys are 1 ms apart and all under a second old, so the full map has to give up k0, the
  // earliest.
  EXPECT_TRUE(c.admit("new", t0 + 1s).emit);
  EXPECT_EQ(c.size(), kHealthKeys);
  EXPECT_FALSE(c.admit("k2", t0 + 1s).emit) << "k2 stayed";
  // Comes after the check of k2 on purpose: letting k0 back in needs a place again and pushes out
  // a further key.
  EXPECT_TRUE(c.admit("k0", t0 + 1s).emit) << "k0 was evicted";

  // Keys 600 s old go first; nothing fresh is evicted.
  healthCoalescer d;
  // Three keys at t0 and 509 at t0 + 700 s, so at the next call just the three are past the 600 s.
  for (size_t i = 0; i < kHealthKeys; ++i) {
    auto at = i < 3 ? t0 : t0 + 700s;
    ASSERT_TRUE(d.admit("k" + std::to_string(i), at).emit);
  }
  EXPECT_TRUE(d.admit("new", t0 + 700s).emit);
  // 512 - 3 expired + 1 new = 510. Evicting a single key, as for a map of fresh ones, would have
  // left 512.
  EXPECT_EQ(d.size(), kHealthKeys - 2);
  EXPECT_FALSE(d.admit("k3", t0 + 701s).emit);
}

}  // namespace
}  // namespace halvarine::agent
