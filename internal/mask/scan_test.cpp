/*
 * Runs the three entry points for free text through one table, comparing the masked text and the
 * number of summaries left in the Obs. Cases with nothing to mask must come back byte for byte. A
 * name followed by a bare word is masked in a blob but left alone in a log line.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/mask/scan.h"

namespace halvarine::mask {
namespace {

using entryFn = std::function<std::string(Obs&, std::string_view)>;

struct entryCase {
  const char* name;
  entryFn fn;
  std::string in;
  std::string want;
  size_t summaries;
};

TEST(EntryPoints, MaskTheirKindOfText) {
  const entryCase cases[] = {
      {"blob assignment", Blob, "db_password = Zq08qzjI6G9x\nhost = db1\n", "db_password = ***KYV:m1***\nhost = db1\n",
       1},
      {"blob directive line", Blob, "db_password Zq08qzjI6G9x\n", "db_password ***KYV:m1***\n", 1},
      {"blob nothing secret", Blob, "listen 8080\n", "listen 8080\n", 0},
      {"log line", LogLine, "WARN login failed user=bob password=ZqoPchv5V79x from 10.0.0.1",
       "WARN login failed user=bob password=***KYV:m1*** from 10.0.0.1", 1},
      {"log line leaves directive-like words", LogLine, "db_password rotated by admin", "db_password rotated by admin",
       0},
      {"log line empty", LogLine, "", "", 0},
      {"command line option", CommandLine, "mysqldump --password=ZquXT3yKW59x --single-transaction erp",
       "mysqldump --password=***KYV:m1*** --single-transaction erp", 1},
      {"command line separate value", CommandLine, "redis-cli -h cache0 -a Zqds3g9UFC9x ping",
       "redis-cli -h cache0 -a ***KYV:m1*** ping", 1},
      {"command line nothing secret", CommandLine, "ls -la /var/log", "ls -la /var/log", 0},
  };
  auto e = New(nullptr, nullptr);
  for (const entryCase& c : cases) {
    // The engine is shared, but each case begins its own Obs, so its summary count and its m1
    // marker do not depend on earlier cases.
    Obs o = e->Begin({});
    EXPECT_EQ(c.fn(o, c.in), c.want) << c.name;
    // A wrong count ends the whole test here, while the EXPECT checks let the remaining cases run.
    ASSERT_EQ(o.Summaries().size(), c.summaries) << c.name;
    for (const Summary& s : o.Summaries()) {
      EXPECT_FALSE(s.file.has_value()) << c.name;
      EXPECT_EQ(s.line, 0) << c.name;
      EXPECT_EQ(s.col, 0) << c.name;
      EXPECT_FALSE(s.inComment) << c.name;
    }
    EXPECT_TRUE(o.Warnings().empty()) << c.name;
  }
}

}  // namespace
}  // namespace halvarine::mask
