#include "internal/agent/logs/logreader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/plan/paths.h"
#include "internal/base/ctx.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testutil::fakeFileHost;

// A log reader item of publisher "kyv" over files of the test's drive, run as the plan runs it.
class LogReaderTest : public ::testing::Test {
 protected:
  LogReaderTest() { item_ = itemOf("logs\\app.log"); }

  static planItem itemOf(const std::string& rel, const std::string& syntax = "plain") {
    planItem it;
    it.id = "lr-1";
    it.publisher = "kyv";
    it.kind = "log_reader";
    it.instance_key = "web-01";
    it.source = planSource{};
    it.source->kind = "log_file";
    it.source->paths = {"T:\\" + rel};
    it.source->log_syntax = syntax;
    return it;
  }

  void append(std::string rel, std::string_view text) {
    std::replace(rel.begin(), rel.end(), '\\', '/');
    fs::create_directories(fs::path(host_.drive().host(rel)).parent_path());
    std::ofstream(host_.drive().host(rel), std::ios::app | std::ios::binary) << text;
  }
  // The first run of an item only marks its files' ends; later lines are read.
  void prime(const planItem& it) {
    run(it);
    host_.emitted.clear();
  }

  const observationV2& run(const planItem& it) {
    runLogReader(host_, base::context::background(host_.clock()), it, grants_);
    EXPECT_FALSE(host_.emitted.empty());
    return host_.emitted.back();
  }
  bj::object data(const planItem& it) {
    const observationV2& o = run(it);
    return o.data ? o.data->as_object() : bj::object{};
  }
  static std::vector<std::string> lines(const bj::object& d) {
    std::vector<std::string> out;
    for (const auto& r : d.at("records").as_array()) out.emplace_back(r.at("line").as_string());
    return out;
  }

  fakeFileHost host_;
  grant::Set grants_ = testutil::grantsOf({"T:\\"});
  planItem item_;
};

TEST_F(LogReaderTest, RecordsCountsAndTheRecordLimit) {
  struct tc {
    int64_t maxRecords;
    int lines;
    int64_t shipped;
  };
  const tc cases[] = {{0, 250, 200}, {5000, 210, 200}, {1000, 1001, 1000}, {3, 3, 3}};
  for (const tc& c : cases) {
    SCOPED_TRACE(c.maxRecords);
    planItem it = itemOf("logs\\n" + std::to_string(c.maxRecords) + ".log");
    it.max_records = c.maxRecords;
    prime(it);
    std::string text = "# a comment line\n\n";
    for (int i = 0; i < c.lines; ++i) text += "line " + std::to_string(i) + "\r\n";
    append("logs\\n" + std::to_string(c.maxRecords) + ".log", text);
    const observationV2& o = run(it);
    const bj::object& d = o.data->as_object();
    EXPECT_EQ(d.at("scanned").as_int64(), c.lines);
    EXPECT_EQ(d.at("matched").as_int64(), c.lines);
    EXPECT_EQ(d.at("shipped").as_int64(), c.shipped);
    EXPECT_EQ(d.at("truncated").as_int64(), c.lines - c.shipped);
    EXPECT_EQ(d.at("records").as_array()[0], (bj::object{{"file", it.source->paths[0]}, {"line", "line 0"}}));
    EXPECT_EQ(d.at("format"), "plain");
    if (c.lines > c.shipped) {
      EXPECT_EQ(o.status, "partial");
      EXPECT_EQ(o.reasonCode, "quota_exceeded");
      ASSERT_EQ(host_.limits.back().size(), 1u);
      EXPECT_EQ(host_.limits.back()[0].kind, "records");
      EXPECT_EQ(host_.limits.back()[0].limit, c.shipped);
      EXPECT_EQ(host_.limits.back()[0].seen, c.lines);
    } else {
      EXPECT_EQ(o.status, "ok");
    }
  }
}

TEST_F(LogReaderTest, PartialLinesTheReadLimitAndByteOrderMarks) {
  prime(item_);
  append("logs\\app.log", "one\ntw");
  EXPECT_EQ(lines(data(item_)), (std::vector<std::string>{"one"}));
  append("logs\\app.log", "o\n");
  EXPECT_EQ(lines(data(item_)), (std::vector<std::string>{"two"}));
  // More than 8 MiB at once: 8 MiB less the partial last line now, the rest at the next run.
  std::string big;
  while (big.size() < size_t(kLogReadMost) + 100) big += std::string(99, 'x') + "\n";
  append("logs\\app.log", big);
  auto d = data(item_);
  EXPECT_EQ(d.at("scanned").as_int64(), kLogReadMost / 100);
  EXPECT_EQ(d.at("notes").as_array()[0], "app.log: more than the per-run limit appended; continuing next run");
  auto rest = data(item_);
  EXPECT_EQ(rest.at("scanned").as_int64(), int64_t(big.size() / 100) - kLogReadMost / 100);
  EXPECT_TRUE(rest.at("notes").as_array().empty());

  // Files new since the last run are read from their start, past a byte-order mark.
  planItem both = itemOf("logs\\b*.log");
  append("logs\\seed.log", "x\n");
  prime(both);
  append("logs\\b8.log",
         "\xEF\xBB\xBF"
         "first\nsecond\n");
  std::u16string u16 = u"\uFEFFcaf\u00e9 1\r\n\u65e5\u672c 2\n";
  std::string le;
  for (char16_t c : u16) le += {char(c & 0xFF), char(c >> 8)};
  le += {'p', '\0'};  // a partial line of a half unit: left for the next run
  append("logs\\b16.log", le);
  auto bd = data(both);
  EXPECT_EQ(lines(bd), (std::vector<std::string>{"caf\xC3\xA9 1", "\xE6\x97\xA5\xE6\x9C\xAC 2", "first", "second"}));
  EXPECT_EQ(bd.at("files").as_int64(), 2);
}

TEST_F(LogReaderTest, SecretsAndKeyBlocksShipMaskedWhole) {
  item_.filter = planFilter{};
  item_.filter->regex = "(?P<word>\\w+)";
  item_.filter->count = {{"all", "", "word"}};
  prime(item_);
  append("logs\\app.log",
         "- name: db_password\n  value: hunter2-Secret-Value\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAv6bQ\n"
         "-----END RSA PRIVATE KEY-----\nplain line\n");
  const observationV2& o = run(item_);
  const bj::object& d = o.data->as_object();
  std::string all = bj::serialize(d);
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_EQ(all.find("MIIEowIBAAKCAQEAv6bQ"), std::string::npos) << all;
  const auto& recs = d.at("records").as_array();
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_FALSE(recs[1].as_object().contains("fields"));  // the secret value line
  EXPECT_EQ(recs[5].at("fields"), (bj::object{{"word", "plain"}}));
  // Secret lines count as empty lines.
  const auto& values = d.at("counters").as_array()[0].at("values").as_array();
  bool empty = false;
  for (const auto& v : values) empty |= v.at("value") == "";
  EXPECT_TRUE(empty) << bj::serialize(values);
}

TEST_F(LogReaderTest, W3CAndIIS) {
  std::string header = "#Software: Microsoft Internet Information Services 10.0\n#Fields:";
  std::string row;
  for (int i = 0; i < 20; ++i) {
    header += " f" + std::to_string(i);
    row += (i ? " " : "") + std::string("v") + std::to_string(i);
  }
  planItem w3c = itemOf("iis\\u_ex1.log", "w3c");
  append("iis\\u_ex1.log", header + "\n");
  prime(w3c);
  append("iis\\u_ex1.log", row + "\n");
  auto d = data(w3c);
  const auto& r = d.at("records").as_array()[0].as_object();
  EXPECT_EQ(r.at("line").as_string(), row);
  EXPECT_EQ(r.at("fields").as_object().size(), 16u);
  EXPECT_EQ(r.at("fields").at("f15"), "v15");

  planItem iis = itemOf("iis\\u_ex2.log", "iis-w3c");
  append("iis\\u_ex2.log", "#Fields: date time c-ip cs-method cs-uri-stem cs-uri-query sc-status time-taken\n");
  prime(iis);
  append("iis\\u_ex2.log", "2024-05-01 12:00:00 10.0.0.1 GET /a q=1 404 15\n");
  auto id = data(iis);
  EXPECT_EQ(id.at("access_format"), "date time c-ip cs-method cs-uri-stem cs-uri-query sc-status time-taken");
  const auto& ir = id.at("records").as_array()[0].as_object();
  EXPECT_EQ(ir.at("ts"), "2024-05-01T12:00:00Z");
  EXPECT_EQ(ir.at("fields").at("event.duration"), "15000000");
  EXPECT_FALSE(ir.contains("line"));

  // Without "#Fields:" the format of no fields parses no line with content.
  planItem bare = itemOf("iis\\u_ex3.log", "iis-w3c");
  append("iis\\u_ex3.log", "x\n");
  prime(bare);
  append("iis\\u_ex3.log", "2024-05-01 12:00:00 10.0.0.1\n2024-05-01 12:00:01 10.0.0.2\n");
  auto bd = data(bare);
  EXPECT_EQ(bd.at("parse_failed").as_int64(), 2);
  EXPECT_EQ(bd.at("access_format"), "");
}

TEST_F(LogReaderTest, AccessLogsGuessedParsedFilteredAndSummarised) {
  planItem it = itemOf("web\\access.log", "apache-access");
  it.summary = true;
  it.filter = planFilter{};
  it.filter->count = {{"by_status", "", "http.response.status_code"}};
  append("web\\access.log", "seed\n");
  prime(it);
  std::string text;
  for (int i = 0; i < 25; ++i) text += "not an access line\n";
  text += "10.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"GET /login?token=abc123SECRETtoken HTTP/1.1\" 401 5\n";
  append("web\\access.log", text);
  auto d = data(it);
  // 20 failed guesses, then the rest of the run's lines fail without one.
  EXPECT_EQ(d.at("parse_failed").as_int64(), 26);
  EXPECT_FALSE(d.contains("access_format"));

  append("web\\access.log",
         "10.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"GET /caf\xE9?password=hunter2 HTTP/1.1\" 404 5\n"
         "10.0.0.2 - - [10/Oct/2000:13:55:37 -0700] \"GET / HTTP/1.1\" 200 5 \"-\" \"curl/8\"\n");
  auto g = data(it);
  EXPECT_EQ(g.at("access_format"), "%h %l %u %t \"%r\" %>s %b");
  EXPECT_EQ(g.at("parse_failed").as_int64(), 1);  // the combined line does not fit the common format
  const auto& r = g.at("records").as_array()[0].as_object();
  EXPECT_EQ(r.at("ts"), "2000-10-10T13:55:36-07:00");
  EXPECT_EQ(r.at("fields").at("url.path"), "/caf\xE9");
  std::string all = bj::serialize(g);
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_EQ(g.at("summary").at("by_status_class"), (bj::object{{"4xx", 1}}));
  EXPECT_EQ(g.at("counters").as_array()[0].at("values").as_array()[0].at("value"), "404");
  EXPECT_EQ(g.at("window").at("from"), g.at("window").at("to"));  // the fake clock stands still
}

TEST_F(LogReaderTest, MissingPathsRootsAndTimes) {
  planItem missing = itemOf("nowhere\\x.log");
  const observationV2& o = run(missing);
  EXPECT_EQ(o.status, "error");
  EXPECT_EQ(o.reasonCode, "not_found");
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_NE(o.errors[0].find("T:\\nowhere\\x.log"), std::string::npos) << o.errors[0];
  EXPECT_TRUE(o.data->as_object().empty());
  EXPECT_EQ(o.subject->path, "T:\\nowhere\\x.log");
  // A pattern that names nothing is no error; the offsets file then holds "{}".
  planItem pattern = itemOf("nowhere\\*.log");
  pattern.id = "task/p-1";
  EXPECT_TRUE(run(pattern).errors.empty());
  EXPECT_EQ(*readRegular(host_.dataPath({"logreader", "task_p-1.json"}), 10), "{}");

  append("logs\\app.log", "a\n");
  grant::Set narrow = testutil::grantsOf({"T:\\other"});
  runLogReader(host_, base::context::background(host_.clock()), item_, narrow);
  const observationV2& out = host_.emitted.back();
  EXPECT_EQ(out.status, "partial");
  EXPECT_EQ(out.reasonCode, "permission_boundary");
  EXPECT_EQ(out.data->at("notes").as_array()[0], "app.log: outside the publisher's roots");

  planItem timed = itemOf("logs\\t.log");
  timed.source->time_format = "rfc3339";
  append("logs\\t.log", "x\n");
  prime(timed);
  append("logs\\t.log", "2024-05-01T12:00:00+02:00 up\nno time\n");
  auto d = data(timed);
  EXPECT_EQ(d.at("records").as_array()[0].at("ts"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(d.at("records").as_array()[1].at("reason_code"), "time_unparsed");
  EXPECT_EQ(d.at("time_unparsed").as_int64(), 1);
}

TEST_F(LogReaderTest, FilterRegexRefusals) {
  append("logs\\app.log", "a\n");
  item_.filter = planFilter{};
  item_.filter->regex = std::string(513, 'a');
  const observationV2& o = run(item_);
  EXPECT_EQ(o.status, "unsupported");
  EXPECT_EQ(o.reasonCode, "quota_exceeded");
  EXPECT_EQ(o.errors, (std::vector<std::string>{"regex longer than 512 bytes"}));
  item_.filter->regex = "(";
  const observationV2& bad = run(item_);
  EXPECT_EQ(bad.status, "error");
  EXPECT_EQ(bad.reasonCode, "parser_failed");
  EXPECT_EQ(readRegular(host_.dataPath({"logreader", "lr-1.json"}), 10).error().errnum(), ENOENT);
}

TEST(W3CFields, LastFieldsLineOfTheHead) {
  std::string path = ::testing::TempDir() + "/w3c.log";
  std::ofstream(path) << "#Fields: a b\nx y\n#Fields: c  d\te\r\nrow\n";
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(w3cFields(fd), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
  EXPECT_EQ(uniqueStrings({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(decodeUTF16LE(std::string("a\0\x00\xD8x", 5)), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace halvarine::agent
