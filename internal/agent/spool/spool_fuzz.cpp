// libFuzzer target: the spool folder after a crash or a disk fault. The input is laid down as a
// closed segment, an open segment and the loss ledger of a spool that is then opened and read
// whole: no fault, every line handed out is one valid JSON text within the line bound, every
// ledger entry names a kind and a loss, and the ledger's text is a fixed point of its reader.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/testing/fuzzdir.h"
#include <string_view>

#include "internal/agent/spool/spool.h"
#include "internal/base/clock.h"

namespace {

const std::string& tempRoot() { return halvarine::testutil::fuzzTempRoot("spool"); }

void put(const std::string& path, std::string_view bytes) { halvarine::testutil::putFile(path, bytes); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  using namespace halvarine::agent;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string dir = tempRoot() + "/spool";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (::mkdir(dir.c_str(), 0700) != 0) std::abort();
  put(dir + "/obs-00000000000000000001.jsonl", in);
  put(dir + "/task-00000000000000000002.open", in);
  put(dir + "/" + std::string(kLedgerName), in);

  std::vector<Drop> ledger = decodeDrops(in);
  std::string text = encodeDrops(ledger);
  if (encodeDrops(decodeDrops(text)) != text) std::abort();

  base::fakeClock clock;
  auto b = NewBuffer(dir, 1, clock);
  if (!b) return 0;
  nextResult next = (*b)->NextN(16, int64_t(1) << 40, nullptr);
  for (const auto& seg : next.segs) {
    for (const auto& line : seg.Lines) {
      if (line.empty() || static_cast<int64_t>(line.size()) > kSpoolLineMax) std::abort();
      // The spool's own reading of a line: any bytes inside strings, deep nesting allowed.
      boost::json::parse_options po;
      po.allow_invalid_utf8 = true;
      po.max_depth = 10000;
      boost::system::error_code jec;
      (void)boost::json::parse(line, jec, {}, po);
      if (jec) std::abort();
    }
  }
  for (const auto& d : (*b)->TakeDrops()) {
    if (d.Kind.empty() || (d.Lines <= 0 && d.Bytes <= 0)) std::abort();
  }
  spoolStats st = (*b)->Stats();
  if (st.bytes < 0 || st.segments < 0 || st.dropped < 0) std::abort();
  return 0;
}
