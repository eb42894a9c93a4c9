/*
 * Samples real log files in a mapped directory and checks the running totals that come back. The
 * file tests append text, call the sampler through one shared state and compare the figures, so
 * the outcome of a pass depends on the passes before it. The first pass over an item's file only
 * fixes the position where counting begins; later passes add what was written since. The last test
 * checks the choice and order of the sampled items without touching a file.
 */
#include "internal/agent/logs/logtail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/logs/websamples.h"
#include "internal/base/testing/testutil.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCombined = R"(%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-agent}i")";

std::string line(int status, std::string size = "100") {
  return "127.0.0.1 - - [28/Dec/2026:03:00:00 +0000] \"GET /x HTTP/1.1\" " + std::to_string(status) + " " + size +
         " \"-\" \"curl/8\"\n";
}

class LogTailTest : public ::testing::Test {
 protected:
  planItem item(std::string id = "t1", std::string file = "access.log", std::string syntax = "apache-access") {
    planItem it;
    it.id = std::move(id);
    it.publisher = "kyv";
    it.kind = "log_reader";
    it.source = planSource{};
    it.source->kind = "log_file";
    it.source->log_syntax = std::move(syntax);
    it.source->sample = "access_log";
    it.source->paths = {drive_.win(file)};
    return it;
  }
  void append(const std::string& rel, const std::string& text) {
    std::ofstream f(drive_.host(rel), std::ios::app | std::ios::binary);
    f << text;
  }
  labelFigures pass(const std::vector<planItem>& items) { return state_.logSamples(items, roots_); }

  platform::testutil::mappedDir drive_;
  // Declared before state_, which is built from it: members are initialised in declaration order.
  base::fakeClock clock_;
  sampleState state_{clock_};
  rootsCheck roots_ = [](const std::string&, const planItem&) { return true; };
};

TEST_F(LogTailTest, CountsOnlyLinesWrittenAfterTheFirstSample) {
  append("access.log", line(200) + line(404));
  auto it = item();
  it.source->log_format = kCombined;
  auto first = pass({it});
  ASSERT_TRUE(first.contains("apache"));
  const auto& n = first.at("apache");
  EXPECT_EQ(n.size(), 8u);
  for (const auto& [k, v] : n) EXPECT_EQ(v, 0) << k;
  EXPECT_FALSE(n.contains("log_bytes_total"));

  // Five of the six lines parse. The sizes "-", "12.5.1" and "1e3" are not plain whole numbers and
  // add no bytes, so only the first and the last line count towards them: 100 + 100 = 200.
  append("access.log", line(200) + line(301, "-") + line(503, "12.5.1") + "garbage\n" + line(200, "1e3") + line(201));
  append("access.log", line(500).substr(0, 20));  // no newline yet
  auto second = pass({it}).at("apache");
  EXPECT_EQ(second.at("log_requests_total"), 5);
  EXPECT_EQ(second.at("log_2xx_total"), 3);
  EXPECT_EQ(second.at("log_3xx_total"), 1);
  EXPECT_EQ(second.at("log_5xx_total"), 1);
  EXPECT_EQ(second.at("log_unparsed_total"), 1);
  EXPECT_EQ(second.at("log_bytes_total"), 200);
  // The rest of the cut line arrives, and the 500 is now counted once as a whole: 1 + 1 = 2.
  append("access.log", line(500).substr(20));
  EXPECT_EQ(pass({it}).at("apache").at("log_5xx_total"), 2);
}

TEST_F(LogTailTest, TenMiBAppendedWeighsTheLastFour) {
  auto it = item();
  it.source->log_format = kCombined;
  append("access.log", "");
  (void)pass({it});
  std::string one = line(200, "10");
  std::string block;
  while (block.size() < size_t(10) << 20) block += one;
  // Cuts the block back to whole lines. A line is 81 bytes, so 10 MiB holds 129453 of them,
  // 10485693 bytes, and the scale comes to about 2.49998.
  block.resize((size_t(10) << 20) - ((size_t(10) << 20) % one.size()));
  append("access.log", block);
  auto n = pass({it}).at("apache");
  double span = double(block.size());
  EXPECT_EQ(n.at("log_skipped_bytes_total"), span - double(kTailReadMost));
  double scale = span / double(kTailReadMost);
  // The last 4 MiB hold whole lines but the first, which is taken as cut.
  int64_t whole = kTailReadMost / int64_t(one.size());
  auto lines = double(whole);
  // If the window began exactly on a line start, that line would still be dropped as cut, hence
  // one fewer. With 81-byte lines it begins 43 bytes before a line start, so the 51781 whole lines
  // after that count.
  if (kTailReadMost % int64_t(one.size()) == 0) lines -= 1;
  EXPECT_DOUBLE_EQ(n.at("log_requests_total"), lines * scale);
  EXPECT_NEAR(scale, 2.5, 0.01);
}

TEST_F(LogTailTest, RotationAndIISFields) {
  auto it = item("iis-1", "u_ex*.log", "iis-w3c");
  append("u_ex1.log", "#Fields: date time cs-method cs-uri-stem sc-status sc-bytes time-taken\n");
  (void)pass({it});
  append("u_ex1.log", "2026-12-28 03:00:00 GET / 200 512 15\n2026-12-28 03:00:01 GET /x 404 10 1\n");
  auto n = pass({it}).at("iis");
  EXPECT_EQ(n.at("log_requests_total"), 2);
  EXPECT_EQ(n.at("log_bytes_total"), 522);
  EXPECT_TRUE(n.contains("log_duration_ms_total"));
  // A newer file replaces it: read from its start, with its own fields.
  std::filesystem::last_write_time(drive_.host("u_ex1.log"), std::filesystem::file_time_type::clock::now() - 1h);
  // The columns stand in another order here, so the 500 is found only if the new header replaces
  // the old one. The totals carry on across files: 2 + 1 = 3.
  append("u_ex2.log", "#Fields: sc-status date time\n500 2026-12-28 04:00:00\n");
  n = pass({it}).at("iis");
  EXPECT_EQ(n.at("log_requests_total"), 3);
  EXPECT_EQ(n.at("log_5xx_total"), 1);
}

TEST_F(LogTailTest, GuessesAtMostTwentyLines) {
  auto it = item("g", "access.log", "nginx-access");
  append("access.log", "");
  (void)pass({it});
  std::string junk;
  for (int i = 0; i < 20; ++i) junk += "not an access log line " + std::to_string(i) + "\n";
  // The junk uses up the twenty guesses, so the valid line after it is counted as unparsed too: 20
  // + 1 = 21.
  append("access.log", junk + line(200));
  auto n = pass({it}).at("nginx");
  EXPECT_EQ(n.at("log_unparsed_total"), 21);
  EXPECT_EQ(n.at("log_requests_total"), 0);
  // A guess found early stays for good.
  auto g2 = item("g2", "other.log", "apache-access");
  append("other.log", "");
  (void)pass({g2});
  append("other.log", line(200) + line(302));
  EXPECT_EQ(pass({g2}).at("apache").at("log_requests_total"), 2);
}

TEST_F(LogTailTest, ItemsRootsAndEnvironment) {
  std::vector<planItem> nine;
  for (int i = 1; i <= 9; ++i) {
    auto it = item("t" + std::to_string(i), "f" + std::to_string(i) + ".log");
    it.instance_key = "site" + std::to_string(i);
    append("f" + std::to_string(i) + ".log", "");
    nine.push_back(it);
  }
  auto r = pass(nine);
  // Items are taken in id order up to kTailItemsMost, so t9 is the one left out.
  EXPECT_EQ(r.size(), 8u);
  EXPECT_FALSE(r.contains("apache.site9"));
  // Dropping the items drops their tails: an item back again starts from zero at the file's end.
  append("f1.log", line(200));
  EXPECT_EQ(pass({nine[0]}).at("apache.site1").at("log_requests_total"), 1);
  EXPECT_TRUE(pass({}).empty());
  append("f1.log", line(200));
  EXPECT_EQ(pass({nine[0]}).at("apache.site1").at("log_requests_total"), 0);

  // The roots refuse a file: no sample.
  rootsCheck none = [](const std::string&, const planItem&) { return false; };
  EXPECT_TRUE(state_.logSamples({nine[1]}, none).empty());

  // %VAR% in a path is expanded, as the log reader expands it.
  ::setenv("KYV_TAIL_DRIVE", drive_.win("").substr(0, 2).c_str(), 1);
  auto env = item("env", "f2.log");
  // The variable holds the first two characters of the drive path, so the expanded path leads to
  // the existing f2.log.
  env.source->paths = {"%KYV_TAIL_DRIVE%\\f2.log"};
  EXPECT_TRUE(pass({env}).contains("apache"));
  ::unsetenv("KYV_TAIL_DRIVE");
}

TEST(LogSampleItems, OnlyAccessLogSamplesSortedById) {
  planItem a, b, c;
  a.id = "z";
  a.kind = "log_reader";
  a.source = planSource{};
  a.source->sample = "access_log";
  b = a;
  b.id = "a";
  c = a;
  c.id = "m";
  // An empty sample name leaves the item out; the other two come back as a, z although given as z,
  // a.
  c.source->sample = "";
  auto items = logSampleItems({a, b, c});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_EQ(items[1].id, "z");
}

}  // namespace
}  // namespace halvarine::agent
