#include "internal/agent/logs/counters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/agent/core/fileutil.h"
#include "internal/base/text.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;

// Masks as the masking state would, visibly: a value under the column "secret" becomes "[M]",
// and so does every "tok=..." in a text.
std::string cellMask(std::string_view column, std::string_view value) {
  return column == "secret" ? "[M]" : std::string(value);
}
std::string blobMask(std::string_view text) {
  std::string s(text);
  // Everything from the first "tok=" to the end is replaced, so "?tok=abc" becomes "?tok=[M]".
  if (size_t at = s.find("tok="); at != std::string::npos) s = s.substr(0, at + 4) + "[M]";
  return s;
}

// Fills the record's values directly, so a test can give a status or path that no real log line
// has to contain.
accesslog::Record rec(std::initializer_list<std::pair<const char*, std::string>> fields) {
  accesslog::Record r;
  for (auto [k, v] : fields) r.values[k] = v;
  return r;
}

// Covers each source of a grouping value: by_code uses its own group, by_user the item's, and
// by_field the record's field. The two counters without a grouping must come out with no by,
// values or other.
TEST(Counters, CountsGroupsAndBounds) {
  re2::RE2 item("user=(?P<user>\\w+)");
  auto c = newLogCounters({{"all", "", ""},
                           {"errors", "ERROR", ""},
                           {"by_code", "code=(?P<code>\\d+)", "code"},
                           {"by_user", "", "user"},
                           {"by_field", "", "http.request.method"},
                           {"secret", "", "secret"}},
                          &item);
  ASSERT_TRUE(c);
  // Only the first line carries this record. by_field therefore has GET once and the empty value
  // three times, while secret holds "x" once and the empty value three times, which both mask to
  // "[M]" and merge into 4.
  auto r = rec({{"http.request.method", "GET"}, {"secret", "x"}});
  c->add("ERROR code=500 user=ann", &r);
  c->add("INFO code=200 user=bob", nullptr);
  c->add("INFO user=bob", nullptr);                 // by_code: the counter's own expression does not match
  c->add("ERROR code=500 \xE9 user=ann", nullptr);  // an invalid byte does not stop the match
  auto out = c->result(cellMask);
  auto expected = bj::parse(R"([
    {"name":"all","count":4},
    {"name":"errors","count":2},
    {"name":"by_code","count":3,"by":"code","values":[{"value":"500","count":2},{"value":"200","count":1}],"other":0},
    {"name":"by_user","count":4,"by":"user","values":[{"value":"ann","count":2},{"value":"bob","count":2}],"other":0},
    {"name":"by_field","count":4,"by":"http.request.method","values":[{"value":"","count":3},{"value":"GET","count":1}],"other":0},
    {"name":"secret","count":4,"by":"secret","values":[{"value":"[M]","count":4}],"other":0}
  ])");
  EXPECT_EQ(bj::value(out), expected) << bj::serialize(out);
  // No counts gives a null pointer, not an object without counters.
  EXPECT_FALSE(newLogCounters({}, nullptr));
}

// Covers the three limits on grouping values: how many are held, how many are shown and how long
// each may be.
TEST(Counters, TheFiveHundredFirstValueAndTheTopTwenty) {
  auto c = newLogCounters({{"v", "v=(?P<v>\\d+)", "v"}}, nullptr);
  // Fills the map exactly to its limit of 500, each value seen once.
  for (int i = 0; i < 500; ++i) c->add("v=" + std::to_string(i), nullptr);
  c->add("v=500", nullptr);  // the 501st value
  c->add("v=7", nullptr);    // a value seen before still counts in by
  auto out = c->result(cellMask)[0].as_object();
  EXPECT_EQ(out.at("values").as_array()[0], (bj::object{{"value", "7"}, {"count", 2}}));
  EXPECT_EQ(out.at("values").as_array().size(), 20u);
  // The map holds 500 values; the 20 shown leave 480 with one line each, and the refused v=500
  // adds 1, which makes 481.
  EXPECT_EQ(out.at("other").as_int64(), 1 + 500 - 20);

  // The letters a to y appear 1 to 25 times, so the ranking has no ties: f to y are shown and a to
  // e fall into other.
  auto t = newLogCounters({{"v", "v=(?P<v>\\w+)", "v"}}, nullptr);
  for (int i = 0; i < 25; ++i)
    for (int k = 0; k <= i; ++k) t->add("v=" + std::string(1, char('a' + i)), nullptr);
  auto top = t->result(cellMask)[0].as_object();
  EXPECT_EQ(top.at("values").as_array().size(), 20u);
  EXPECT_EQ(top.at("values").as_array()[0].at("value"), "y");
  EXPECT_EQ(top.at("other").as_int64(), 1 + 2 + 3 + 4 + 5);  // a..e
  std::string longValue(2000, 'x');
  auto cut = newLogCounters({{"v", "v=(?P<v>x+)", "v"}}, nullptr);
  cut->add("v=" + longValue, nullptr);
  // A counter value is cut to exactly 1024 bytes with no mark added, unlike a line field.
  EXPECT_EQ(cut->result(cellMask)[0].at("values").as_array()[0].at("value").as_string().size(), 1024u);
}

TEST(LineFields, MaskedLineFirstThenRawMasked) {
  re2::RE2 re("user=(?P<user>\\w+) (?P<secret>\\S+)");
  // The expression fits the masked line, so the "[M]" expected here is that line's own text and
  // the raw "hunter2" is never read.
  auto f = lineFields(&re, "user=ann [M]", "user=ann hunter2", cellMask);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::map<std::string, std::string>{{"user", "ann"}, {"secret", "[M]"}}));
  // The masked line no longer matches: the raw line's values are masked one by one.
  re2::RE2 digits("pin=(?P<secret>\\d+) by (?P<user>\\w+)");
  auto g = lineFields(&digits, "pin=[M1] by ann", "pin=1234 by ann", cellMask);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::map<std::string, std::string>{{"user", "ann"}, {"secret", "[M]"}}));
  // This expression matches the line but names no group, so there is still nothing to return.
  re2::RE2 plain("user=\\w+");
  EXPECT_FALSE(lineFields(&plain, "user=ann", "user=ann", cellMask));
  EXPECT_FALSE(lineFields(nullptr, "user=ann", "user=ann", cellMask));
  EXPECT_FALSE(lineFields(&re, "other", "other", cellMask));
  // At most 16 fields, each of at most 1024 bytes and a mark.
  std::string pattern, line;
  // Twenty named groups exceed the limit of 16, and the first one's 1100 letters exceed the limit
  // on bytes, so one line tests both.
  for (int i = 0; i < 20; ++i) {
    pattern += "(?P<f" + std::to_string(i) + ">\\w+) ";
    line += std::string(i == 0 ? 1100 : 1, 'a') + " ";
  }
  re2::RE2 many(pattern);
  auto m = lineFields(&many, line, line, cellMask);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 16u);
  // The mark comes on top of the 1024 bytes, so a bounded field is slightly longer than the limit.
  EXPECT_EQ(m->at("f0"), std::string(1024, 'a') + "…");
}

// Checks which records count where: all 11 enter the total and a status class, only those with an
// address enter the sources, and only those with a status of 400 or more enter the failing paths.
TEST(AccessSummary, StatusClassesSourcesAndFailingPaths) {
  accessSummary s;
  s.add(rec({{"http.response.status_code", "200"}, {"source.ip", "10.0.0.1"}, {"url.path", "/"}}));
  // The path holds a "?" of its own. The reported key is cut to "/login", yet its sample query
  // must still be found under the full path.
  s.add(rec({{"http.response.status_code", "404"},
             {"source.ip", "10.0.0.2"},
             {"url.path", "/login?next=/x"},
             {"url.query", "tok=abc"}}));
  // Five failures of one path, where the repeated a=1 is kept once and d=4, the fourth distinct
  // query, is dropped.
  for (const char* q : {"a=1", "a=1", "b=2", "c=3", "d=4"})
    s.add(rec({{"http.response.status_code", "500"}, {"url.path", "/api"}, {"url.query", q}}));
  // An unreadable status and 99 both land in "other" and below 400, so "/odd" is missing from the
  // failing paths. 999 shares that class, yet "/big" is listed.
  s.add(rec({{"http.response.status_code", "abc"}, {"url.path", "/odd"}}));
  s.add(rec({{"http.response.status_code", "99"}, {"url.path", "/odd"}}));
  s.add(rec({{"http.response.status_code", "999"}, {"url.path", "/big"}}));
  // Byte 256 is the first half of a two-byte character, so the sample must end after the 255
  // letters.
  s.add(rec({{"http.response.status_code", "404"},
             {"url.path", "/q"},
             {"url.query", std::string(255, 'q') + "\xC3\xA9"}}));  // cut inside a character
  auto out = s.finish(blobMask);
  auto expected = bj::parse(R"({
    "total": 11,
    "by_status_class": {"2xx": 1, "4xx": 2, "5xx": 5, "other": 3},
    "top_sources": [{"key": "10.0.0.1", "count": 1}, {"key": "10.0.0.2", "count": 1}],
    "top_error_paths": [
      {"key": "/api", "count": 5, "sample_queries": ["a=1", "b=2", "c=3"]},
      {"key": "/big", "count": 1},
      {"key": "/login", "count": 1, "sample_queries": ["tok=[M]"]},
      {"key": "/q", "count": 1, "sample_queries": [")" +
                            std::string(255, 'q') + R"("]}
    ]
  })");
  EXPECT_EQ(bj::value(out), expected) << bj::serialize(out);
  std::map<std::string, int64_t> m;
  // i % 5 gives five keys the top count of 4: k4, k9, k14, k19 and k24. In byte order k14 comes
  // first, as "1" sorts before "2", "4" and "9".
  for (int i = 0; i < 25; ++i) m["k" + std::to_string(i)] = i % 5;
  auto top = topN(m, 20);
  EXPECT_EQ(top.size(), 20u);
  EXPECT_EQ(top[0].key, "k14");  // count 4, then keys in byte order
  EXPECT_EQ(top[0].count, 4);
}

// Two runs a minute apart on one file: the second window must start where the first ended, and the
// file keeps only the latest "to".
TEST(LogWindow, FromThePreviousRunsStart) {
  platform::testutil::platformRootDir root;
  platform::testutil::mappedDir drive;
  std::string path = drive.win("w.window.json");
  auto first = logWindow(path, base::fromUnix(1'700'000'000));
  EXPECT_EQ(first, (bj::object{{"from", ""}, {"to", "2023-11-14T22:13:20Z"}}));
  auto second = logWindow(path, base::fromUnix(1'700'000'060));
  EXPECT_EQ(second, (bj::object{{"from", "2023-11-14T22:13:20Z"}, {"to", "2023-11-14T22:14:20Z"}}));
  EXPECT_EQ(*readRegular(path, 100), R"({"to":"2023-11-14T22:14:20Z"})");
}

// Line times in the host's zone, which the test sets.
class LineTime : public ::testing::Test {
 protected:
  // Berlin is one hour ahead of UTC in winter and two in summer, so a wrong summer time choice
  // shows in the results. tzset makes the C library take up the changed variable.
  void SetUp() override {
    const char* tz = getenv("TZ");
    old_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so had_ decides between
    // restoring and removing it.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST_F(LineTime, Layouts) {
  // The run's start, 10:00 in Berlin, from which lines without a year take theirs.
  const base::Time jan1 = *base::parseRFC3339("2026-01-01T09:00:00Z");
  struct tc {
    const char* layout;
    const char* line;
    const char* want;  // nullptr: no time
  };
  // In Berlin time, 7 March 14:22:58 is 13:22:58 UTC and 1 July 12:00 is 10:00 UTC, while the line
  // that names UTC stays at 12:00. "Jan  1 10:30:00" lies only half an hour after the start, so it
  // keeps 2026. In the bracketed line the "[" is skipped because the layout has none, and the "]"
  // falls away as shorter prefixes are tried.
  const tc cases[] = {
      // A year-less time that would lie more than a day ahead is of the year before.
      {"Jan _2 15:04:05", "Mar  7 14:22:58 host sshd[1]: x", "2025-03-07T13:22:58Z"},
      {"Jan _2 15:04:05", "Jan  1 10:30:00 soon", "2026-01-01T09:30:00Z"},
      {"02/Jan/2006:15:04:05 -0700", "[07/Mar/2017:14:22:58 +0130] GET /", "2017-03-07T12:52:58Z"},
      {"2006-01-02T15:04:05.999999999Z07:00", "  2024-05-01T12:00:00.1234Z x", "2024-05-01T12:00:00.1234Z"},
      {"2006-01-02 15:04:05", "2024-07-01 12:00:00,250 INFO", "2024-07-01T10:00:00.25Z"},
      {"2006-01-02 15:04:05 MST", "2024-07-01 12:00:00 UTC", "2024-07-01T12:00:00Z"},
      // Timeless lines: no time, however long the line or whatever it holds further on.
      {"2006-01-02 15:04:05", "no time here at all", nullptr},
      {"2006-01-02 15:04:05", "", nullptr},
      {"2006-01-02 15:04:05", " \t ", nullptr},
      {"2006-01-02 15:04:05", "[", nullptr},
      {"2006-01-02 15:04:05", "host1 2024-07-01 12:00:00 the time is not at the start", nullptr},
      {"2006-01-02 15:04:05", "2024-07-01", nullptr},  // shorter than half the layout
      {"Jan _2 15:04:05", "Mar  7 ", nullptr},
      {"2006-01-02T15:04:05Z07:00", "2024-05-01T12:00:00 no zone", nullptr},
      {"2006", "404 Not Found", nullptr},
  };
  for (const tc& c : cases) {
    auto t = lineTime(c.layout, c.line, jan1);
    if (!c.want) {
      EXPECT_FALSE(t) << c.line;
      continue;
    }
    ASSERT_TRUE(t) << c.line;
    // Compared with the fraction included, so a lost ",250" would fail the test.
    EXPECT_EQ(base::rfc3339(*t, true, 9), c.want) << c.line;
  }
  // Only the start of a line is read: a megabyte of digits is as timeless as a short word, and a
  // time after it is never found.
  std::string digits(1 << 20, '7');
  digits += " 2024-07-01 12:00:00";
  EXPECT_FALSE(lineTime("2006-01-02 15:04:05", digits, jan1));
}

}  // namespace
}  // namespace halvarine::agent
