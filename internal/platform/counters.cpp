/*
 * Answers performance counter queries from the lines of the "counters" file. A query takes
 * counters by path, and collect then takes a snapshot of the whole file, which formatted, array
 * and formattedArray search; before the first successful collect they find nothing. Injected
 * failures are shared by the whole process and are looked at before the real work of a call.
 */
#include "internal/platform/counters.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace {

struct injected {
  uint32_t status = 0;
  int times = 0;
  size_t size = 0;
};

// The mutex guards byCall, while opened is atomic and is used without it. The transparent
// comparison lets a string_view be looked up without building a string.
struct failures {
  std::mutex mu;
  std::map<std::string, injected, std::less<>> byCall;
  std::atomic<int64_t> opened{0};
};

failures& counterFailures() {
  static failures f;
  return f;
}

// The injected answer of the next call of that function, if any.
std::optional<injected> takeFailure(std::string_view call) {
  auto& f = counterFailures();
  std::lock_guard g(f.mu);
  auto it = f.byCall.find(call);
  if (it == f.byCall.end() || it->second.times <= 0) return std::nullopt;
  // Copied before the count goes down, because the last use erases the entry.
  injected out = it->second;
  if (--it->second.times == 0) f.byCall.erase(it);
  return out;
}

std::string statusText(std::string_view call, uint32_t status) {
  return fmt::format("{}: failed (0x{:08X})", call, status);
}

// sizeof(PDH_FMT_COUNTERVALUE_ITEM_W) on 64-bit Windows: the name pointer, CStatus, padding, the double.
constexpr size_t kItemBytes = 24;

// A file that cannot be opened gives nullopt, while an empty one gives an empty list. Callers
// treat these differently: collect fails only on the first.
std::optional<std::vector<std::pair<std::string, std::optional<double>>>> readSource() {
  std::ifstream in(platformFile("counters"), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::pair<std::string, std::optional<double>>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The last tab splits the line, so a path may itself contain tabs. A line without a tab is
    // skipped.
    size_t tab = line.rfind('\t');
    if (tab == std::string::npos) continue;
    std::string value = line.substr(tab + 1);
    std::optional<double> v;
    double d = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
    // The number has to fill the whole text: "12.5" is a value, while "12x" or "invalid" keeps the
    // line but leaves it without one.
    if (ec == std::errc() && p == value.data() + value.size()) v = d;
    out.emplace_back(line.substr(0, tab), v);
  }
  return out;
}

}  // namespace

std::optional<counterQuery::counter> counterQuery::split(std::string_view path) {
  // \Object(instance)\Counter or \Object\Counter
  if (path.size() < 2 || path[0] != '\\') return std::nullopt;
  size_t sep = path.find('\\', 1);
  // A parenthesis opens an instance only when it comes before the next backslash, so one inside
  // the counter name does not count. In \Processor(_Total)\% Processor Time it is at 10 and the
  // backslash at 18, giving object "Processor" and instance "_Total".
  size_t open = path.find('(', 1);
  counter c;
  if (open != std::string_view::npos && open < sep) {
    // Looks for the closing parenthesis together with its backslash, so an instance may hold
    // either character alone.
    size_t close = path.find(")\\", open);
    if (close == std::string_view::npos) return std::nullopt;
    c.object = std::string(path.substr(1, open - 1));
    c.instance = std::string(path.substr(open + 1, close - open - 1));
    c.hasInstance = true;
    c.name = std::string(path.substr(close + 2));
  } else {
    if (sep == std::string_view::npos) return std::nullopt;
    c.object = std::string(path.substr(1, sep - 1));
    c.name = std::string(path.substr(sep + 1));
  }
  if (c.object.empty() || c.name.empty()) return std::nullopt;
  return c;
}

// Compares without regard to case. A path with an instance never matches a line without one, not
// even through "*". The instance handed back is spelled as in the file, which is how array names
// its items.
bool counterQuery::matches(const counter& c, std::string_view linePath, std::string* instance) const {
  auto l = split(linePath);
  if (!l || !base::equalFold(l->object, c.object) || !base::equalFold(l->name, c.name) ||
      l->hasInstance != c.hasInstance)
    return false;
  if (c.hasInstance && c.instance != "*" && !base::equalFold(l->instance, c.instance)) return false;
  if (instance) *instance = l->instance;
  return true;
}

void injectCounterFailure(std::string call, uint32_t status, int times, size_t size) {
  auto& f = counterFailures();
  std::lock_guard g(f.mu);
  // Replaces what was injected for the same call before; with a count of 0 or less nothing fails.
  f.byCall[std::move(call)] = injected{status, times, size};
}

void clearCounterFailures() {
  auto& f = counterFailures();
  std::lock_guard g(f.mu);
  f.byCall.clear();
}

int64_t counterQueriesOpened() { return counterFailures().opened.load(); }

base::Result<std::unique_ptr<counterQuery>> counterQuery::open() {
  // Counted before the injected failure is looked at, so refused opens are included.
  counterFailures().opened.fetch_add(1);
  if (auto f = takeFailure("PdhOpenQueryW")) return base::fail(statusText("PdhOpenQueryW", f->status));
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<counterQuery>(new counterQuery());
}

base::Result<int> counterQuery::addEnglishCounter(std::string_view path) {
  if (auto f = takeFailure("PdhAddEnglishCounterW")) return base::fail(statusText("PdhAddEnglishCounterW", f->status));
  auto c = split(path);
  if (!c) return base::fail("PdhAddEnglishCounter: the counter path is not valid (0xC0000BC0)");
  auto src = readSource();
  bool known = false;
  if (src)
    for (const auto& [p, v] : *src)
      if (matches(*c, p, nullptr)) known = true;
  if (!known) return base::fail("PdhAddEnglishCounter: the counter could not be found (0xC0000BB9)");
  counters_.push_back(std::move(*c));
  // The handle is the index in counters_. Nothing is removed from that list, so handles stay valid
  // as long as the query lives.
  return static_cast<int>(counters_.size() - 1);
}

// The snapshot is replaced only after a successful read, so a failed collection leaves the earlier
// data readable.
base::Status counterQuery::collect() {
  if (auto f = takeFailure("PdhCollectQueryData")) return base::fail(statusText("PdhCollectQueryData", f->status));
  auto src = readSource();
  if (!src) return base::fail("PdhCollectQueryData: no data (0x800007D5)");
  data_ = std::move(*src);
  collected_ = true;
  return base::ok();
}

std::optional<counterItem> counterQuery::formatted(int handle) {
  if (!collected_ || handle < 0 || static_cast<size_t>(handle) >= counters_.size()) return std::nullopt;
  const auto& c = counters_[static_cast<size_t>(handle)];
  // A wildcard has no single value; its instances are read through array.
  if (c.hasInstance && c.instance == "*") return std::nullopt;
  for (const auto& [p, v] : data_)
    if (matches(c, p, nullptr)) return counterItem{c.instance, v.value_or(0), v.has_value()};
  return std::nullopt;
}

std::optional<std::vector<counterItem>> counterQuery::array(int handle) {
  if (!collected_ || handle < 0 || static_cast<size_t>(handle) >= counters_.size()) return std::nullopt;
  const auto& c = counters_[static_cast<size_t>(handle)];
  std::vector<counterItem> out;
  for (const auto& [p, v] : data_) {
    std::string inst;
    if (matches(c, p, &inst)) {
      out.push_back(counterItem{inst, v.value_or(0), v.has_value(), v ? kPdhCstatusValidData : kPdhCstatusInvalidData});
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The size is worked out from the current snapshot on each call, so a collect between the sizing
// and the filling call can make the buffer too small again. itemCount is written only on success.
uint32_t counterQuery::formattedArray(int handle, uint32_t format, size_t& bufferSize, size_t& itemCount,
                                      std::vector<counterItem>* buffer) {
  bool sizing = buffer == nullptr || bufferSize == 0;
  if (auto f = takeFailure("PdhGetFormattedCounterArrayW")) {
    // Only a sizing call passes on the injected size; a filling call gets the status and keeps its
    // bufferSize.
    if (sizing && f->status == kPdhMoreData) bufferSize = f->size;
    return f->status;
  }
  if (format != kPdhFmtDoubleNoCap) return kPdhInvalidArgument;
  auto items = array(handle);
  if (!items) return kPdhNoData;
  size_t need = 0;
  // The name counts with its terminator: "_Total" takes 24 + (6 + 1) * 2 = 38 bytes.
  for (const auto& it : *items) need += kItemBytes + (base::toUTF16(it.instance).size() + 1) * 2;
  if (sizing || bufferSize < need) {
    bufferSize = need;
    return kPdhMoreData;
  }
  *buffer = std::move(*items);
  itemCount = buffer->size();
  return 0;
}

}  // namespace halvarine::platform
