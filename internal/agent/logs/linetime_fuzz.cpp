// libFuzzer target: a line's time comes from the host's logs and the layout from the centre (after
// admission's checks). No line or admitted layout crashes lineTime; a time stamp that a named format
// writes at the start of a line, whatever follows it, reads back as the moment it was written; and a
// time without a year never lands more than a day after the run's start.
//
// Input: the first byte picks the case; 0-4: a moment taken from the next bytes, written in a named
// format and followed by the rest as the line's remainder; 5: the layout is the input's first line
// (used only when admission would accept it), the line the rest; 6-7: a named format over the rest
// as it stands.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/logs/counters.h"
#include "internal/agent/plan/timelayout.h"
#include "internal/base/text.h"
#include "internal/base/timelayout.h"

namespace {

using namespace halvarine;

constexpr const char* kNamed[] = {"rfc3339", "rfc3339nano", "rfc3164", "iso8601", "apache"};

// Whether the layout writes two moments that differ only in their year alike.
bool yearless(std::string_view layout) {
  base::layoutTime a{2009, 11, 10, 23, 47, 31, 0, 0, "UTC"};
  base::layoutTime b = a;
  b.year = 2017;
  return base::formatLayout(layout, a) == base::formatLayout(layout, b);
}

void checkYear(std::string_view layout, const std::optional<base::Time>& t, base::Time start) {
  if (t && yearless(layout) && *t > start + std::chrono::hours(24)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines without a zone are in the host's local time: one fixed zone keeps the round trip exact.
  static const bool utc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
  }();
  (void)utc;
  if (size < 1) return 0;
  const base::Time start = base::fromUnix(1'767'258'000);  // 2026-01-01T09:00:00Z
  const int pick = data[0] % 8;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (pick == 5) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return 0;
    auto layout = agent::lineTimeLayout(rest.substr(0, nl));
    if (!layout) return 0;
    auto t = agent::lineTime(*layout, rest.substr(nl + 1), start);
    if (t) (void)base::rfc3339(*t, true, 9);
    checkYear(*layout, t, start);
    return 0;
  }
  if (pick >= 6) {
    std::string layout = *agent::lineTimeLayout(kNamed[data[0] % 5]);
    auto t = agent::lineTime(layout, rest, start);
    if (t) (void)base::rfc3339(*t, true, 9);
    checkYear(layout, t, start);
    return 0;
  }
  if (rest.size() < 12) return 0;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(rest[i]); };
  base::layoutTime m;
  m.year = 1970 + (byte(0) | (byte(1) << 8)) % 130;
  m.month = 1 + byte(2) % 12;
  m.day = 1 + byte(3) % 28;
  m.hour = byte(4) % 24;
  m.minute = byte(5) % 60;
  m.second = byte(6) % 60;
  m.nanos = (byte(7) | (byte(8) << 8) | (byte(9) << 16) | (int64_t(byte(10)) << 24)) % 1'000'000'000;
  m.offset = (int(byte(11)) - 128) * 15 * 60 % (14 * 3600);  // quarter hours, within ±14 h
  m.zoned = true;
  std::string layout = *agent::lineTimeLayout(kNamed[pick]);
  std::string_view tail = rest.substr(12);
  // The time ends where a blank begins, as in every log line of these formats.
  std::string line = base::formatLayout(layout, m) + " " + std::string(tail);
  auto t = agent::lineTime(layout, line, start);
  if (!t) __builtin_trap();
  checkYear(layout, t, start);
  if (yearless(layout)) return 0;
  std::tm tm{};
  tm.tm_year = int(m.year) - 1900;
  tm.tm_mon = m.month - 1;
  tm.tm_mday = m.day;
  tm.tm_hour = m.hour;
  tm.tm_min = m.minute;
  tm.tm_sec = m.second;
  // iso8601 writes no offset and is read in the host's zone (UTC here); only rfc3339nano writes
  // the fraction.
  const std::string_view name = kNamed[pick];
  int64_t sec = int64_t(timegm(&tm)) - (name == "iso8601" ? 0 : m.offset);
  bool nanosWritten = name == "rfc3339nano";
  if (*t != base::fromUnix(sec, nanosWritten ? m.nanos : 0)) __builtin_trap();
  return 0;
}
