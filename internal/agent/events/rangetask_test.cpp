/*
 * Tests the reading of wevtutil.exe's XML and the task around it. The stream cases call
 * parseEvents directly; the RangeTask cases run a fake wevtutil.exe from a mapped C directory,
 * mostly against events appended to a channel beforehand. A JSON file beside the exe sets how the
 * fake behaves. Its log of runs lets a test check the exact command line, see that a refused
 * request ran nothing, or wait until the tool has started.
 */
#include "internal/agent/events/rangetask.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/events/agentevents.h"
#include "internal/agent/events/eventhost_testutil.h"
#include "internal/agent/plan/tasks.h"
#include "internal/base/text.h"
#include "internal/grant/grant.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace plat = halvarine::platform;
namespace fs = std::filesystem;

const std::string kEv =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='P'/>"
    "<EventID>7</EventID><Level>4</Level><Task>0</Task><TimeCreated SystemTime='2026-12-01T10:00:00.5Z'/>"
    "<EventRecordID>9</EventRecordID><Computer>h</Computer></System><EventData><Data Name='A'> a </Data>"
    "<Data>b</Data><Data>c<x>inner</x>d</Data></EventData></Event>";

TEST(ParseEvents, StreamTable) {
  struct streamCase {
    std::string name, output;
    size_t events;
  };
  // An event counts at its end tag: 90 characters of the second one stop inside its System
  // element, so one remains. In the fault case </y> does not match <x>, and the intact event after
  // it is no longer read.
  std::vector<streamCase> cases = {
      {"empty", "", 0},
      {"two", kEv + kEv, 2},
      {"cut in the second", kEv + kEv.substr(0, 90), 1},
      {"a fault after the first", kEv + "<Event><x></y></Event>" + kEv, 1},
      {"nested in another element", "<Wrap>" + kEv + "</Wrap>", 1},
      {"a prefixed name", "<e:Event xmlns:e='u'><e:System><e:EventID>3</e:EventID></e:System></e:Event>", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEvents(c.output).size(), c.events) << c.name;
  auto e = parseEvents(kEv)[0];
  // The spaces in A are kept. The second Data has index 1, hence data1, and "inner" belongs to x,
  // so data2 is c and d joined.
  EXPECT_EQ(bj::serialize(e.toJSON()),
            R"({"event_id":"7","provider":"P","time":"2026-12-01T10:00:00.5Z","level":"4","task":"0",)"
            R"("record_id":"9","computer":"h","data":{"A":" a ","data1":"b","data2":"cd"}})");
  auto bare = parseEvents("<Event><System/></Event>")[0];
  EXPECT_FALSE(bare.toJSON().contains("data"));
}

// A test appends events with write, may change the fake with configure, calls run, and then looks
// at the result, at runs() and at the observation in b_.
class RangeTask : public ::testing::Test {
 protected:
  RangeTask()
      : ev_(std::make_unique<testutil::fakeEventHost>()), host_(static_cast<testutil::fakeEventHost&>(ev_.host())) {
    // The fake has to lie under System32 of the mapped drive, where the task looks for the
    // system's own wevtutil.exe.
    fs::path sys = fs::path(c_.host()) / "Windows" / "System32";
    fs::create_directories(sys);
    exe_ = sys / "wevtutil.exe";
    fs::copy_file(fs::path(HALVARINE_SOURCE_DIR) / "testing" / "fakes" / "wevtutil.exe", exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    configure({});
    grant::Grant g;
    g.publisher = "kyv";
    g.tasks = {"eventlog_range"};
    grants_ = grant::Set({{"kyv", g}});
  }
  // Replaces the whole configuration, so nothing of an earlier call carries over. The log path is
  // put in each time because runs() depends on it.
  void configure(bj::object cfg) {
    cfg["log"] = log_;
    std::ofstream(exe_.string() + ".json") << bj::serialize(cfg);
  }
  // Gives one array of arguments for each run, without the exe's name. A log that does not exist
  // yet reads as no runs.
  std::vector<bj::array> runs() {
    std::vector<bj::array> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) out.push_back(bj::parse(line).as_array());
    return out;
  }
  // Null stands for the fixture's own grants, so a null set cannot be passed to the task through
  // this helper.
  base::Result<bj::object> run(const std::string& args, const grant::Set* grants = nullptr) {
    b_.emplace(*host_.beginObs("task", nullptr));
    auto ctx = base::context::background();
    return ev_.execEventlogRange(ctx, args, grants ? grants : &grants_, *b_);
  }
  // ASSERT_TRUE returns from the function it stands in, so this must return void. A failed append
  // marks the test failed but does not stop the caller.
  static void write(const std::string& ch, uint32_t id, base::Time at,
                    std::vector<std::pair<std::string, std::string>> data = {}) {
    plat::eventRecord r;
    r.provider = "P";
    r.eventId = id;
    r.time = at;
    r.data = std::move(data);
    ASSERT_TRUE(plat::appendEvent(ch, r));
  }

  // The order matters: host_ refers into ev_, and log_ is initialised from c_, so each stands
  // after what it uses.
  agentEvents ev_;
  testutil::fakeEventHost& host_;
  plat::testutil::mappedDir c_{'C'};
  fs::path exe_;
  std::string log_ = c_.host() + "/runs.jsonl";
  grant::Set grants_;
  std::optional<obsBuilder> b_;
};

TEST_F(RangeTask, AnswersTheEventsOfTheRange) {
  base::Time t = *base::parseRFC3339("2026-12-01T10:00:00Z");
  // The first event lies an hour before the range and the last has an id that is not asked for, so
  // two of the four come back.
  write("Security", 4624, t - std::chrono::hours(1));
  write("Security", 4624, t, {{"CommandLine", "mysql.exe -u app --password=Pa55-Word-Range-7 -e status"}});
  write("Security", 4625, t + std::chrono::minutes(1),
        {{"", "x"}, {"", "y"}, {"", "z"}, {"Big", std::string(3000, 'q')}});
  write("Security", 4634, t + std::chrono::minutes(2));
  // 11:59:59.1234+02:00 is 09:59:59.1234 UTC: the query keeps three digits of the fraction, the
  // answer none. The repeated 4624 is passed on as given, and the unknown key is ignored.
  auto got = run(R"({"channel":"Security","from":"2026-12-01T11:59:59.1234+02:00","to":"2026-12-01T10:05:00Z",)"
                 R"("event_ids":[4624,4625,4624],"extra":1})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("event_count").as_int64(), 2);
  EXPECT_EQ(got->at("from").as_string(), "2026-12-01T09:59:59Z");
  EXPECT_EQ(got->at("to").as_string(), "2026-12-01T10:05:00Z");
  EXPECT_FALSE(got->contains("truncated"));
  auto& evs = got->at("events").as_array();
  EXPECT_EQ(evs[0].at("event_id").as_string(), "4624");
  EXPECT_EQ(evs[0].at("data").at("CommandLine").as_string().find("Pa55-Word-Range-7"), std::string::npos);
  // Unnamed values are keyed by position: x is data0, y is data1 and z is data2.
  EXPECT_EQ(evs[1].at("data").at("data2").as_string(), "z");
  EXPECT_EQ(evs[1].at("data").at("Big").as_string().size(), 3000u);  // whole, unlike subscriptions
  EXPECT_EQ(b_->doc.subject->channel, "Security");
  EXPECT_GE(b_->o.Summaries().size(), 1u);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(bj::serialize(runs()[0]),
            R"(["qe","Security","/q:*[System[TimeCreated[@SystemTime>='2026-12-01T09:59:59.123Z' and )"
            R"(@SystemTime<='2026-12-01T10:05:00.000Z'] and (EventID=4624 or EventID=4625 or EventID=4624)]]",)"
            R"("/f:xml","/c:50000"])");

  // A range without events is a success with an empty list, not a failure.
  auto none = run(R"({"channel":"Security","from":"2020-01-01T00:00:00Z","to":"2020-01-02T00:00:00Z"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at("event_count").as_int64(), 0);
  EXPECT_TRUE(none->at("events").as_array().empty());
}

TEST_F(RangeTask, RefusalsAndFailures) {
  grant::Set noTask({{"kyv", grant::Grant{}}});
  struct refusalCase {
    std::string args;
    const grant::Set* grants;
    std::string reason, text;
  };
  // Null grants fall back to the fixture's, which allow the task, so the first four refusals come
  // from the arguments alone.
  std::vector<refusalCase> cases = {
      {R"({"from":"2026-01-01T00:00:00Z"})", nullptr, "invalid_value", "channel required"},
      {"not json", nullptr, "invalid_value", "channel required"},
      {R"({"channel":"/x","from":"2026-01-01T00:00:00Z"})", nullptr, "invalid_value",
       "channel \"/x\" may not begin with / or -"},
      {R"({"channel":"-q:*","from":"2026-01-01T00:00:00Z"})", nullptr, "invalid_value",
       "channel \"-q:*\" may not begin with / or -"},
      {R"({"channel":"Security","from":"2026-01-01T00:00:00Z"})", &noTask, "permission_boundary",
       "eventlog_range is outside the kyv grant"},
  };
  for (const auto& c : cases) {
    auto got = run(c.args, c.grants);
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(taskReason(got.error()), c.reason) << c.args;
    EXPECT_EQ(got.error().text(), c.text);
  }
  EXPECT_TRUE(runs().empty());  // none of them ran the tool
  auto badFrom = run(R"({"channel":"Security","from":"yesterday"})");
  ASSERT_FALSE(badFrom);
  EXPECT_TRUE(badFrom.error().text().starts_with("from: ")) << badFrom.error().text();
  auto badTo = run(R"({"channel":"Security","from":"2026-01-01T00:00:00Z","to":"x"})");
  EXPECT_TRUE(badTo.error().text().starts_with("to: "));

  // The fake's stderr has a space before and a line end after its text; the expected message has
  // neither.
  configure({{"mode", "fail"}, {"exit", 5}, {"stderr", " Access is denied.\r\n"}});
  auto failed = run(R"({"channel":"Security","from":"2026-01-01T00:00:00Z"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "wevtutil: Access is denied.");
  EXPECT_EQ(taskReason(failed.error()), "source_unreadable");
}

TEST_F(RangeTask, ACutOutputAndAFullBudgetAnswerWhatCameBefore) {
  base::Time t = *base::parseRFC3339("2026-12-01T10:00:00Z");
  // Two events carry 1.2 MB of data and a third would make 1.8 MB, which is more than the budget
  // takes.
  for (int i = 0; i < 5; ++i) write("Application", 1, t, {{"v", std::string(600'000, char('a' + i))}});
  configure({{"mode", "cut"}, {"cut", 4}});
  auto got = run(R"({"channel":"Application","from":"2026-12-01T09:00:00Z","to":"2026-12-01T11:00:00Z"})");
  ASSERT_TRUE(got) << got.error().text();
  // Four came whole before the cut; two fit the budget.
  EXPECT_EQ(got->at("event_count").as_int64(), 2);
  EXPECT_TRUE(got->at("truncated").as_bool());
}

TEST_F(RangeTask, ASlowToolEndsWithTheTasksDeadline) {
  ASSERT_TRUE(plat::createChannel("System"));
  configure({{"mode", "slow"}, {"delay", 600}});
  b_.emplace(*host_.beginObs("task", nullptr));
  // The context runs on the fake clock, so its five seconds pass only when the test advances that
  // clock.
  auto [ctx, cancel] = base::context::withTimeout(base::context::background(host_.clock()), std::chrono::seconds(5));
  std::optional<base::Result<bj::object>> got;
  std::thread t([&] {
    got = ev_.execEventlogRange(ctx, R"({"channel":"System","from":"2026-01-01T00:00:00Z"})", &grants_, *b_);
  });
  // Once the tool runs, the task's time passes.
  while (runs().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Advanced earlier, the deadline could pass before the child started, and the end of a running
  // tool would go untested.
  host_.fakeClock().advance(std::chrono::seconds(6));
  t.join();
  cancel();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(taskReason(got->error()), "timeout") << got->error().text();
  // The ended child fails too, but the deadline is what must be reported, without the tool's
  // prefix.
  EXPECT_FALSE(got->error().text().starts_with("wevtutil:"));
}

}  // namespace
}  // namespace halvarine::agent
