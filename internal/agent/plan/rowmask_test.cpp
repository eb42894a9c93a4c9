#include "internal/agent/plan/rowmask.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/agent/core/agent.h"
#include "internal/agent/plan/tasks.h"
#include "internal/agent/spool/agentobs.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/testing/testutil.h"
#include "internal/mask/obs.h"
#include "internal/platform/registry.h"

namespace halvarine::agent {
namespace {

constexpr std::string_view kPrefetch =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";

TEST(ProcIdentity, NumbersArePlainDecimalAboveZero) {
  struct tc {
    std::string boot, pid, start, want;
  };
  std::vector<tc> cases = {
      {"w5", "42", "1700000000", "w5-42-1700000000"},
      {"w5", "0042", "001700", "w5-42-1700"},
      {"w5", "+7", "9", "w5-7-9"},
      {"w5", "0", "9", ""},
      {"w5", "7", "", ""},
      {"w5", "-3", "9", ""},
      {"w5", "12a", "9", ""},
      {"w5", " 12", "9", ""},
      {"w5", "+", "9", ""},
      {"w5", "99999999999999999999", "9", ""},
      {"w5", "9223372036854775807", "1", "w5-9223372036854775807-1"},
      {"", "42", "1700", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(procIdentity(c.boot, c.pid, c.start), c.want) << c.pid << " " << c.start;
}

TEST(ProcIdentity, StampedOnlyWhereTheRowHasNoneOfItsOwn) {
  struct tc {
    const char* name;
    resultRow raw;
    resultRow want;  // the stamped columns
  };
  std::vector<tc> cases = {
      {"both",
       {{"pid", "0042"}, {"start_time", "100"}, {"parent", "1"}, {"parent_start_time", "50"}},
       {{"proc_id", "w9-42-100"}, {"parent_proc_id", "w9-1-50"}}},
      {"own proc_id kept", {{"pid", "42"}, {"start_time", "100"}, {"proc_id", "theirs"}}, {{"proc_id", "theirs"}}},
      {"pid 0", {{"pid", "0"}, {"start_time", "100"}}, {}},
      {"no start time", {{"pid", "42"}}, {}},
      {"names matched exactly", {{"PID", "42"}, {"start_time", "100"}}, {}},
  };
  for (const auto& c : cases) {
    resultRow masked;
    if (c.raw.contains("proc_id")) masked["proc_id"] = c.raw.at("proc_id");
    stampProcIdentity("w9", c.raw, masked);
    EXPECT_EQ(masked, c.want) << c.name;
  }
}

TEST(ProcIdentity, BootKeyFromTheRegistry) {
  halvarine::testutil::tempDir tmp{"bootkey"};
  platform::registry reg(tmp.path().string());
  EXPECT_EQ(bootKeyFrom(reg), "") << "no key";
  auto key = reg.create(platform::rootHive::HKLM, kPrefetch);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(bootKeyFrom(reg), "") << "no value";
  struct tc {
    platform::regType type;
    std::string data, want;
  };
  std::vector<tc> cases = {
      {platform::regType::dword, platform::regDwordData(12345), "w12345"},
      {platform::regType::dword, platform::regDwordData(0), ""},
      {platform::regType::qword, platform::regQwordData(18446744073709551615ull), "w184467440737095"},
      {platform::regType::sz, platform::regStringData("12345"), ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(key->setValue("BootId", c.type, c.data));
    EXPECT_EQ(bootKeyFrom(reg), c.want) << c.want;
  }
}

TEST(RowNames, NameColumnsWithShortValuesWithoutSlashes) {
  resultRow row = {
      {"Name", "zeta"},  {"key", "alpha"},  {"option", std::string(257, 'o')}, {"setting", "a/b"},
      {"field", "c\\d"}, {"directive", ""}, {"comment", "not-a-name"},         {"attribute", std::string(256, 'x')}};
  EXPECT_EQ(rowNames(row), (std::vector<std::string>{"alpha", std::string(256, 'x'), "zeta"}));
}

class RowMaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = New(log_, tmp_.path().string(), "0.1.1117", Agent::Options{&clk_, {}, {}});
    ASSERT_TRUE(r) << r.error().text();
    a_ = std::move(*r);
    b_.emplace(obsHubOf(*a_)->beginObs("task"));
  }
  const std::vector<mask::Summary>& sums() { return b_->o.Summaries(); }

  halvarine::testutil::tempDir tmp_{"rowmask-test"};
  base::fakeClock clk_;
  base::logger log_{clk_};
  std::unique_ptr<Agent> a_;
  std::optional<obsBuilder> b_;
};

TEST_F(RowMaskTest, AValueUnderASecretNameOfItsRowIsMaskedWhole) {
  const std::string secret = "Xq7#pLm2Rw9vKd4";
  std::vector<resultRow> rows = {
      {{"name", "password"}, {"value", secret}},
      {{"name", "ssl/password"}, {"value", secret}},
      {{"variable_name", "max_connections"}, {"value", "151"}},
  };
  recordBudget budget;
  auto got = maskRows(*b_, rows, 0, budget, "");
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_FALSE(got.truncated);
  EXPECT_EQ(got.rows[0].at("name"), "password");
  EXPECT_EQ(got.rows[0].at("value"), mask::placeholder(sums().at(0).id));
  EXPECT_EQ(sums().at(0).key, "password");
  EXPECT_EQ(sums().at(0).row, 0);
  // A name with a slash is no name: the cell masker decides, under the column's own name.
  EXPECT_EQ(got.rows[1].at("name"), "ssl/password");
  for (const auto& s : sums()) EXPECT_NE(s.row, std::optional<int64_t>(1)) << "row 1 masked as " << s.key;
  EXPECT_EQ(got.rows[2].at("value"), "151");
}

TEST_F(RowMaskTest, AKeyBlockAcrossTheRowsOfOneColumnIsFollowed) {
  std::vector<resultRow> rows = {
      {{"line", "-----BEGIN PRIVATE KEY-----"}, {"n", "1"}},
      {{"line", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7"}, {"n", "2"}},
      {{"line", "VJTUt9Us8cKjMzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dVMvDuictGeurT8jNbvJZHtCSuYEvu"}, {"n", "3"}},
      {{"line", "-----END PRIVATE KEY-----"}, {"n", "4"}},
      {{"line", "plain text after the key"}, {"n", "5"}},
  };
  recordBudget budget;
  auto got = maskRows(*b_, rows, 7, budget, "");
  ASSERT_EQ(got.rows.size(), rows.size());
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(got.rows[i].at("line").find("MIIE"), std::string::npos) << i;
    EXPECT_EQ(got.rows[i].at("line").find("VJTU"), std::string::npos) << i;
  }
  std::vector<int64_t> keyRows;
  for (const auto& s : sums())
    if (s.key == "private key") keyRows.push_back(*s.row);
  EXPECT_EQ(keyRows, (std::vector<int64_t>{8, 9})) << "numbered from the first row index";
  EXPECT_EQ(got.rows[4].at("line"), "plain text after the key");
}

TEST_F(RowMaskTest, RowsBeyondTheCapOrTheBudgetAreLeftOut) {
  // The row cap: 10,000 come back whole, a 10,001st is cut.
  for (size_t n : {kMaxRows, kMaxRows + 1}) {
    std::vector<resultRow> rows(n, resultRow{{"pid", "1"}});
    recordBudget budget;
    auto got = maskRows(*b_, rows, 0, budget, "");
    EXPECT_EQ(got.rows.size(), kMaxRows) << n;
    EXPECT_EQ(got.truncated, n > kMaxRows) << n;
  }
  // The budget: each row holds a secret and 200 KB of text; the row that does not fit leaves no
  // Summary behind.
  b_.emplace(obsHubOf(*a_)->beginObs("task"));
  std::vector<resultRow> rows(
      10, resultRow{{"name", "password"}, {"value", "Xq7#pLm2Rw9vKd4"}, {"note", std::string(200'000, 'n')}});
  recordBudget budget;
  auto got = maskRows(*b_, rows, 0, budget, "");
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.rows.size(), 7u);
  EXPECT_EQ(sums().size(), got.rows.size());
  EXPECT_GT(budget.used, 1'572'864);
}

TEST_F(RowMaskTest, IdentitiesAreStampedIntoTheMaskedRows) {
  std::vector<resultRow> rows = {{{"pid", "0042"}, {"start_time", "1700"}, {"parent", "1"}, {"parent_start_time", "9"}},
                                 {{"pid", "0"}, {"start_time", "1700"}}};
  recordBudget budget;
  auto got = maskRows(*b_, rows, 0, budget, "w77");
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].at("proc_id"), "w77-42-1700");
  EXPECT_EQ(got.rows[0].at("parent_proc_id"), "w77-1-9");
  EXPECT_EQ(got.rows[0].at("pid"), "0042");
  EXPECT_FALSE(got.rows[1].contains("proc_id"));
}

}  // namespace
}  // namespace halvarine::agent
