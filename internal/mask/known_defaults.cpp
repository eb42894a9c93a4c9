#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <zlib.h>

#include "internal/base/text.h"
#include "internal/mask/engine.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {

extern const unsigned char kKnownDefaultsGz[];
extern const std::size_t kKnownDefaultsGzSize;

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMinEntries = 10000;

// Inflates a gzip member; the error texts follow the failures a gzip reader reports.
base::Result<std::string> gunzip(std::string_view gz) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::fail("gzip: cannot start inflating");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR || rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
      std::string msg = z.msg ? z.msg : "invalid data";
      inflateEnd(&z);
      return base::fail(fmt::format("gzip: {}", msg));
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      return base::fail(out.empty() && gz.size() < 10 ? "EOF" : "unexpected EOF");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Sorts a set's views and drops repeats.
void settle(std::vector<std::string_view>& set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

bool holds(const std::vector<std::string_view>& set, std::string_view s) {
  return std::binary_search(set.begin(), set.end(), s);
}

}  // namespace

base::Result<knownDefaults> loadKnownDefaults(std::string_view gz) {
  auto text = gunzip(gz);
  if (!text) return base::fail("mask: known-defaults list", text.error());
  knownDefaults d;
  std::string all = std::move(*text);
  // Offsets first: the views are taken once the text is whole and can no longer move.
  std::vector<std::pair<size_t, size_t>> lines;
  std::vector<std::pair<size_t, size_t>> lowered;  // into low; (npos, i): line i as it stands
  std::string low;
  std::string_view rest = all;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLine) break;
    const size_t at = static_cast<size_t>(line.data() - all.data());
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    std::string l = base::toLower(line);
    if (l == line) {
      lowered.emplace_back(std::string_view::npos, lines.size());
    } else {
      lowered.emplace_back(low.size(), l.size());
      low += l;
    }
    lines.emplace_back(at, line.size());
  }
  const size_t lowAt = all.size();
  all += low;
  d.text = std::make_unique<const std::string>(std::move(all));
  const std::string_view whole = *d.text;
  d.exact.reserve(lines.size());
  d.lower.reserve(lowered.size());
  for (auto [at, n] : lines) d.exact.push_back(whole.substr(at, n));
  for (auto [at, n] : lowered)
    d.lower.push_back(at == std::string_view::npos ? d.exact[n] : whole.substr(lowAt + at, n));
  settle(d.exact);
  settle(d.lower);
  d.entries = d.exact.size();
  for (std::string_view e : d.exact) d.noteHash(e);
  for (std::string_view e : d.lower) d.noteHash(e);
  if (d.entries < kMinEntries) return base::fail("mask: known-defaults list is short");
  return d;
}

const knownDefaults& builtinKnownDefaults() {
  static const knownDefaults d = [] {
    auto r = loadKnownDefaults(std::string_view(reinterpret_cast<const char*>(kKnownDefaultsGz), kKnownDefaultsGzSize));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().what());
      std::fflush(stderr);
      std::_Exit(2);
    }
    return std::move(*r);
  }();
  return d;
}

namespace {
constexpr size_t kHashBitCount = size_t{1} << 20;
}  // namespace

void knownDefaults::noteHash(std::string_view s) {
  if (hashBits.empty()) hashBits.assign(kHashBitCount / 64, 0);
  const size_t h = std::hash<std::string_view>{}(s) & (kHashBitCount - 1);
  hashBits[h / 64] |= uint64_t{1} << (h % 64);
}

bool knownDefaults::mayHold(std::string_view s) const {
  if (hashBits.empty()) return false;
  const size_t h = std::hash<std::string_view>{}(s) & (kHashBitCount - 1);
  return (hashBits[h / 64] >> (h % 64)) & 1;
}

bool isKnownDefault(std::string_view value) {
  const knownDefaults& d = builtinKnownDefaults();
  const bool may = d.mayHold(value);
  if (may && holds(d.exact, value)) return true;
  // ASCII text without a capital is its own lower case.
  if (std::none_of(value.begin(), value.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80) != 0; }))
    return may && holds(d.lower, value);
  // An ASCII text's lower case is its letters' ASCII lower case.
  std::string lower = asciiText(value) ? base::asciiLower(value) : base::toLower(value);
  return d.mayHold(lower) && holds(d.lower, lower);
}

namespace {
// Read at program start, before anything else runs, so a broken list stops the program at once.
[[maybe_unused]] const bool loadedAtStart = (builtinKnownDefaults(), true);
}  // namespace

}  // namespace halvarine::mask
