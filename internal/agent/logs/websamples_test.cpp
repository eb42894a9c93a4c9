#include "internal/agent/logs/websamples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/serialize.hpp>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/logs/agentlogs.h"
#include "internal/agent/logs/iis.h"
#include "internal/agent/probes/localservers_testutil.h"
#include "internal/platform/counters.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// An empty key gives the bare family label, such as "nginx"; a key adds a suffix, such as
// "nginx.ks15". The path stays unset, so tests that tell sources apart by path must fill it in.
planItem source(std::string id, std::string sample = "nginx_status", std::string key = "") {
  planItem it;
  it.id = std::move(id);
  it.publisher = "kyv";
  it.kind = "local_probe";
  it.instance_key = std::move(key);
  it.source = planSource{};
  it.source->kind = "local";
  it.source->protocol = "http";
  it.source->port = 8080;
  it.source->sample = std::move(sample);
  return it;
}

// The third number on the counts line is the one the tests read back as requests_total; the two 5s
// before it are fixed.
std::string nginxPage(int requests) {
  return "Active connections: 1\nserver accepts handled requests\n 5 5 " + std::to_string(requests) +
         "\nReading: 0 Writing: 1 Waiting: 0\n";
}

// Replaces the fetch for the test: fn answers for each source; the sources fetched are recorded.
class fetchScript {
 public:
  // The installed lambda captures this, so the script must stay in scope for as long as anything
  // may fetch. The path is recorded before fn runs, so fetches that fail are counted too.
  explicit fetchScript(std::function<sampleFetch(const base::context&, const planSource&)> fn) : fn_(std::move(fn)) {
    saved_ = fetchSample();
    fetchSample() = [this](const base::context& ctx, const samplePageClient&, const planSource& s) {
      fetched.push_back(s.http_path);
      return fn_(ctx, s);
    };
  }
  // Restores the saved hook even when a failed ASSERT returns early from the test.
  ~fetchScript() { fetchSample() = saved_; }
  std::vector<std::string> fetched;

 private:
  std::function<sampleFetch(const base::context&, const planSource&)> fn_;
  fetchFn saved_;
};

class WebSamplesTest : public ::testing::Test {
 protected:
  // Declared before state_, which keeps a reference to it.
  base::fakeClock clock_;
  sampleState state_{clock_};
};

TEST_F(WebSamplesTest, SixteenSourcesAtMost) {
  fetchScript script([](const base::context&, const planSource& s) {
    return sampleFetch{nginxPage(std::stoi(s.http_path.substr(1))), ""};
  });
  std::vector<planItem> items;
  for (int i = 0; i < 20; ++i) {
    char id[8];
    // Two digits make byte order match numeric order; without the padding, s10 would sort before
    // s2 and the last source fetched would not be "/15".
    std::snprintf(id, sizeof id, "s%02d", i);
    auto it = source(id, "nginx_status", std::string("k") + id);
    it.source->http_path = "/" + std::to_string(i);
    items.push_back(it);
  }
  // The second pass expects the same sixteen sources, so the cap starts again from the first id
  // each time and does not move on to s16 to s19.
  for (int pass = 0; pass < 2; ++pass) {
    script.fetched.clear();
    auto r = state_.read(sampleSources(items), clock_.now());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 16u);
    EXPECT_EQ(script.fetched.size(), 16u);
    EXPECT_EQ(script.fetched.back(), "/15");
    // Item s15 has the path "/15", which the script turns into a page with 15 requests, so the
    // figure shows that label and page belong together.
    EXPECT_EQ(r->at("nginx.ks15").at("requests_total"), 15);
    EXPECT_FALSE(r->contains("nginx.ks16"));
  }
}

TEST_F(WebSamplesTest, PassEndsAfterTwoSeconds) {
  // Each fetch takes 1.1 s of the pass's clock: the third starts after the pass has ended.
  fetchScript script([this](const base::context&, const planSource&) {
    clock_.advance(1100ms);
    return sampleFetch{"", "timeout"};
  });
  // On the fake clock a starts at 0 s and b at 1.1 s; c would start at 2.2 s, past the 2 s limit.
  auto r = state_.read({source("a"), source("b"), source("c")}, clock_.now());
  EXPECT_FALSE(r);
  EXPECT_EQ(script.fetched.size(), 2u);
  // Only a and b are marked as failed. c was skipped without being tried, so it does not have to
  // rest before the next pass.
  EXPECT_EQ(state_.resting(), 2u);
}

TEST_F(WebSamplesTest, SilentSourceIsCutByTheFetchAndThePass) {
  int port = testutil::freePort();
  auto silent = testutil::startSilent(port);
  ASSERT_TRUE(silent);
  base::clockSource& real = base::clockSource::real();
  // The fixture's state_ runs on the fake clock, which would not move during real waits, so this
  // test needs a state of its own.
  sampleState state(real);
  std::vector<planItem> items;
  for (std::string id : {"a", "b", "c"}) {
    auto it = source(id);
    it.source->port = port;
    it.source->http_path = "/nginx_status";
    items.push_back(it);
  }
  // Measured with the steady clock, so a change of the system time cannot disturb the result.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(state.read(items, real.now()));
  auto took = std::chrono::steady_clock::now() - start;
  // Two fetches of 1 s each; the third is not started.
  EXPECT_GE(took, 1900ms);
  // As with the scripted fetch, the source that was not started is not counted as failed.
  EXPECT_EQ(state.resting(), 2u);
}

TEST_F(WebSamplesTest, FailingSourceRestsSixtySeconds) {
  bool up = false;
  // up is captured by reference, so the test can bring the source back without installing a new
  // script.
  fetchScript script([&](const base::context&, const planSource&) {
    return up ? sampleFetch{nginxPage(3), ""} : sampleFetch{"", "refused"};
  });
  std::vector<planItem> items = {source("a")};
  base::Time t0 = clock_.now();
  EXPECT_FALSE(state_.read(items, t0));
  up = true;
  // The source would answer by now, but at 30 s and 59 s it is still resting; the single recorded
  // fetch below shows that it was not even asked.
  EXPECT_FALSE(state_.read(items, t0 + 30s));
  EXPECT_FALSE(state_.read(items, t0 + 59s));
  EXPECT_EQ(script.fetched.size(), 1u);
  // At exactly 60 s the strict comparison no longer holds, so the source is fetched, and its
  // success removes the failure entry.
  auto r = state_.read(items, t0 + 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("nginx").at("requests_total"), 3);
  EXPECT_EQ(state_.resting(), 0u);
  // A page of the wrong kind is a failure too, and an item no longer sampled is forgotten.
  up = false;
  EXPECT_FALSE(state_.read(items, t0 + 120s));
  EXPECT_EQ(state_.resting(), 1u);
  // Passing only b drops a's entry before any fetch, and b then fails because up is still false,
  // so the count stays at one.
  EXPECT_FALSE(state_.read({source("b")}, t0 + 121s));
  EXPECT_EQ(state_.resting(), 1u);  // b failed, a forgotten
}

TEST_F(WebSamplesTest, LabelsAndFigureCap) {
  fetchScript script([](const base::context&, const planSource& s) {
    if (s.sample == "haproxy_stats") {
      std::string head =
          "# pxname,svname,scur,stot,bin,bout,req_tot,dreq,ereq,hrsp_2xx,hrsp_3xx,hrsp_4xx,hrsp_5xx,qcur,econ,status";
      return sampleFetch{head + "\nfe,FRONTEND,1,2,3,4,5,6,7,8,9,10,11,,,OPEN\n", ""};
    }
    return sampleFetch{nginxPage(s.http_path == "/late" ? 9 : 1), ""};
  });
  // Both keys are shortened to the same suffix, "web_fr", so n1 and n2 compete for a single label.
  auto early = source("n1", "nginx_status", "web frontend A");
  auto late = source("n2", "nginx_status", "web frontend B");
  late.source->http_path = "/late";
  auto ha = source("h", "haproxy_stats");
  // The items are given out of order on purpose: sampleSources sorts them to h, n1, n2, x. n2 is
  // read after n1, so its 9 requests replace n1's 1, and x adds no label.
  auto r = state_.read(sampleSources({late, ha, early, source("x", "db_status")}), clock_.now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("nginx.web_fr").at("requests_total"), 9);
  // Fourteen figures are below the limit of 24, so the pass drops none of them.
  EXPECT_EQ(r->at("haproxy").size(), 14u);
}

// For port_stats the label comes from the port alone, so the instance key "ignored" must not
// appear in it.
TEST_F(WebSamplesTest, PortStatsLabel) {
  auto saved = readPortStats();
  readPortStats() = [](int64_t port, base::Time) {
    return std::pair<sampleFigures, std::string>{{{"connections_active", double(port)}}, ""};
  };
  auto it = source("p", "port_stats", "ignored");
  it.source->protocol = "tcp";
  it.source->port = 443;
  auto r = state_.read({it}, clock_.now());
  // Put back before the assertions, because a failed ASSERT returns at once and would leave the
  // replacement in place for later tests.
  readPortStats() = saved;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("tcp443").at("connections_active"), 443);
}

TEST(WebSamplesJSON, WholeFiguresAreIntegers) {
  // The map sorts its names, so ratio comes before requests_total in the text whatever the order
  // here.
  auto j = figuresJSON({{"nginx", {{"requests_total", 25}, {"ratio", 0.5}}}});
  EXPECT_EQ(bj::serialize(j), R"({"nginx":{"ratio":5E-1,"requests_total":25}})");
}

// The service's web member: status pages, tails and IIS merged by label.
struct fakeSampleHost final : sampleHost {
  // Empty stands for no running plan; a test sets it later to start one.
  std::optional<std::vector<planItem>> items;
  std::optional<std::vector<planItem>> planItems() override { return items; }
  bool withinRoots(const std::string&, const planItem&) override { return true; }
};

TEST(AgentWebSamples, MergesTailsAndIIS) {
  auto fileHostPtr = std::make_unique<testutil::fakeFileHost>();
  // The references are taken before the pointers are moved. Moving a unique_ptr does not move its
  // object, so fh and host stay usable while logs owns them.
  auto& fh = *fileHostPtr;
  auto hostPtr = std::make_unique<fakeSampleHost>();
  auto& host = *hostPtr;
  agentLogs logs(std::move(fileHostPtr), std::move(hostPtr));
  base::Time now = fh.clock().now();

  // No plan, no IIS: nothing.
  EXPECT_FALSE(logs.webSamples(now));

  // IIS counters on the host fill "web" without a plan (once the rest after finding none is over).
  now += std::chrono::seconds(600);
  {
    // The enclosing block closes the stream, which flushes the lines to the file before webSamples
    // reads them.
    std::ofstream f(platform::platformFile("counters"));
    f << "\\Web Service(_Total)\\Current Connections\t7\n\\Web Service(api)\\Current Connections\t2\n"
         "\\Web Service(api)\\Total Method Requests\t9\n";
  }
  auto w = logs.webSamples(now);
  ASSERT_TRUE(w);
  EXPECT_EQ(bj::serialize(*w),
            R"({"iis":{"connections_active":7},"iis.api":{"connections_active":2,"requests_total":9}})");

  // A status page under "iis.api" is replaced by the IIS entry; an apache page and the apache tail merge.
  fetchScript script([](const base::context&, const planSource& s) {
    if (s.sample == "apache_status") return sampleFetch{"BusyWorkers: 2\nTotal Accesses: 10\n", ""};
    return sampleFetch{nginxPage(4), ""};
  });
  // Neither the page nor the tail has an instance key, so both get the label "apache" and their
  // figures end up in one object.
  auto page = source("a-page", "apache_status");
  planItem tail;
  tail.id = "a-tail";
  tail.kind = "log_reader";
  tail.publisher = "kyv";
  tail.source = planSource{};
  tail.source->kind = "log_file";
  tail.source->log_syntax = "apache-access";
  tail.source->sample = "access_log";
  tail.source->paths = {fh.drive().win("access.log")};
  (void)halvarine::testutil::writeFile(fh.drive().host("access.log"), "");
  host.items = std::vector<planItem>{page, tail};
  w = logs.webSamples(now);
  ASSERT_TRUE(w);
  const auto& apache = w->at("apache").as_object();
  EXPECT_EQ(apache.at("workers_busy"), 2);
  EXPECT_EQ(apache.at("requests_total"), 10);
  // The log is empty, yet the figure is present as 0: a successful read that finds no lines still
  // reports.
  EXPECT_EQ(apache.at("log_requests_total"), 0);
  EXPECT_TRUE(w->contains("iis"));
}

// IIS counters through the counters stand-in.
class IISTest : public ::testing::Test {
 protected:
  // Cleared before as well as after, so a failure left over from another test cannot reach this
  // one.
  void SetUp() override { platform::clearCounterFailures(); }
  void TearDown() override { platform::clearCounterFailures(); }
  void counters(const std::string& text) {
    // Opening the stream truncates the file, so each call replaces the whole set of counters
    // instead of adding to it.
    std::ofstream f(platform::platformFile("counters"));
    f << text;
  }
  platform::testutil::platformRootDir root_;
  base::fakeClock clock_;
  iisState iis_;
};

// Gives every counter the same instances and values, so a site name also turns up as an instance
// of the pool and worker counters.
std::string allSites(const std::vector<std::pair<std::string, std::string>>& sites) {
  std::string out;
  for (const auto& row : iisCounters()) {
    // For a path of the form \A(x)\B the parenthesis is at index 2, so one character from index 1
    // gives A; the name starts two past ")\", at index 6, and gives B.
    std::string object = row.path.substr(1, row.path.find('(') - 1);
    std::string name = row.path.substr(row.path.find(")\\") + 2);
    for (const auto& [inst, v] : sites) out += "\\" + object + "(" + inst + ")\\" + name + "\t" + v + "\n";
  }
  return out;
}

TEST_F(IISTest, HostWithoutIISRestsSixHundredSeconds) {
  counters("\\Processor(_Total)\\% Processor Time\t5\n");
  base::Time t0 = clock_.now();
  // Kept as a baseline, so the checks count only the queries opened from here on.
  int64_t opened = platform::counterQueriesOpened();
  EXPECT_FALSE(iis_.iisSamples(t0));
  EXPECT_FALSE(iis_.iisSamples(t0 + 599s));
  // Two calls but one new query: the call at 599 s falls within the rest and opens nothing.
  EXPECT_EQ(platform::counterQueriesOpened(), opened + 1);
  counters(allSites({{"_Total", "1"}}));
  EXPECT_TRUE(iis_.iisSamples(t0 + 600s));
  EXPECT_EQ(platform::counterQueriesOpened(), opened + 2);
}

TEST_F(IISTest, FiveSitesFourLabelled) {
  // The four sites that get labels hold 10 to 13; zeta with 4 and ---ignored with 1 get none.
  counters(allSites({{"_Total", "50"},
                     {"Default Web Site", "10"},
                     {"api", "11"},
                     {"intranet", "12"},
                     {"shop", "13"},
                     {"zeta", "4"},
                     {"---ignored", "1"}}));
  auto r = iis_.iisSamples(clock_.now());
  ASSERT_TRUE(r);
  std::vector<std::string> labels;
  for (const auto& [l, f] : *r) labels.push_back(l);
  // Sites, and the same instance names as pools and workers: pools labelled, workers only in "iis".
  EXPECT_THAT(labels,
              ::testing::ElementsAre("iis", "iis.api", "iis.default_web_site", "iis.intranet", "iis.pool.api",
                                     "iis.pool.default_web_site", "iis.pool.intranet", "iis.pool.shop", "iis.shop"));
  // The value comes from the _Total instance. The other instances add up to 51, so a figure summed
  // over them would fail here.
  EXPECT_EQ(r->at("iis").at("bytes_in_total"), 50);
  EXPECT_EQ(r->at("iis").at("not_found_total"), 50);
  EXPECT_EQ(r->at("iis").at("requests_active"), 50);
  // Bytes and not-found counts appear under "iis" but are left out of the entries for single
  // sites.
  EXPECT_FALSE(r->at("iis.api").contains("bytes_in_total"));
  EXPECT_FALSE(r->at("iis.api").contains("not_found_total"));
  EXPECT_EQ(r->at("iis.api").at("connections_active"), 11);
  EXPECT_FALSE(r->at("iis.pool.api").contains("requests_active"));
  EXPECT_EQ(r->at("iis.pool.api").at("queue"), 11);
}

TEST_F(IISTest, LabelsAndValues) {
  // Letters become lower case, other characters become underscores, and underscores at either end
  // are trimmed.
  EXPECT_EQ(iisLabel("Default Web Site"), "default_web_site");
  EXPECT_EQ(iisLabel("__Shop 1__"), "shop_1");
  EXPECT_EQ(iisLabel("Café"), "caf");
  // The result is cut to 20 characters, which here falls inside the word "name".
  EXPECT_EQ(iisLabel("a-very-long-site-name-indeed"), "a_very_long_site_nam");
  EXPECT_EQ(iisLabel("***"), "");
  // Two sites with one label: the first in byte order takes it; a negative or unreadable value is left out.
  std::vector<std::map<std::string, double>> values(iisCounters().size());
  values[0] = {{"Shop 1", 1}, {"shop_1", 2}, {"_Total", -1}};
  values[1] = {{"Shop 1", 5}};
  auto s = iisSeries(values);
  EXPECT_EQ(s.at("iis.shop_1").at("connections_active"), 1);
  // The negative _Total was its only value, so the "iis" entry is missing altogether instead of
  // being empty.
  EXPECT_FALSE(s.contains("iis"));
  EXPECT_EQ(s.size(), 1u);
}

TEST_F(IISTest, TwoCallSizeProtocolAndFailures) {
  counters(allSites({{"_Total", "3"}, {"api", "1"}}) + "\\Web Service(bad)\\Current Connections\tinvalid\n");
  auto q = platform::counterQuery::open();
  ASSERT_TRUE(q);
  auto h = (*q)->addEnglishCounter(iisCounters()[0].path);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*q)->collect());
  auto v = pdhInstances(**q, *h, 64);
  // The instance bad has an unreadable value and is left out without spoiling the other two.
  EXPECT_EQ(v, (std::map<std::string, double>{{"_Total", 3}, {"api", 1}}));
  // The last argument limits how many instances are returned: with 1, only one of the two readable
  // ones comes back.
  EXPECT_EQ(pdhInstances(**q, *h, 1).size(), 1u);
  // A reported size of 0 and one of a byte more than 1 MiB must both give an empty result.
  for (size_t size : {size_t(0), size_t(1'048'577)}) {
    platform::injectCounterFailure("PdhGetFormattedCounterArrayW", platform::kPdhMoreData, 1, size);
    EXPECT_TRUE(pdhInstances(**q, *h, 64).empty()) << size;
  }
  platform::injectCounterFailure("PdhGetFormattedCounterArrayW", platform::kPdhNoData);
  EXPECT_TRUE(pdhInstances(**q, *h, 64).empty());
  // The injected failure applied to one call only, so the same query and counter work again.
  EXPECT_EQ(pdhInstances(**q, *h, 64).size(), 2u);

  // A failed collection closes the query; the next set-up waits 600 s.
  base::Time t0 = clock_.now();
  ASSERT_TRUE(iis_.iisSamples(t0));
  platform::injectCounterFailure("PdhCollectQueryData", platform::kPdhNoData);
  EXPECT_FALSE(iis_.iisSamples(t0 + 1s));
  // This is 599 s after the failure at t0 + 1 s, so the rest still holds; the next line, at 600 s,
  // may open a query again.
  EXPECT_FALSE(iis_.iisSamples(t0 + 600s));
  EXPECT_TRUE(iis_.iisSamples(t0 + 601s));
}

}  // namespace
}  // namespace halvarine::agent
