#include "internal/mask/obs.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/mask/facts.h"
#include "internal/mask/re.h"
#include "internal/mask/reuse.h"
#include "internal/mask/strings.h"
#include "internal/mask/unicode.h"

namespace halvarine::mask {

namespace {

struct refSyntax {
  std::string_view name;
  std::string_view type;
  re2::RE2 re;
  refSyntax(std::string_view n, std::string_view t, const char* pattern) : name(n), type(t), re(pattern) {}
};

struct patterns {
  re2::RE2 placeholder{"\\*\\*\\*KYV:m[0-9]*\\*\\*\\*"};
  refSyntax refs[6] = {
      {"${VAR}", "env", "^\\$\\{[A-Za-z_][A-Za-z0-9_.:-]*(:-[^}]*)?\\}$"},
      {"%VAR%", "env", "^%[A-Za-z_][A-Za-z0-9_()]*%$"},
      {"$(VAR)", "env", "^\\$\\([A-Za-z_][A-Za-z0-9_]*\\)$"},
      {"env:", "env", "^env:[A-Za-z_][A-Za-z0-9_]*$"},
      {"vault:", "vault", "^vault:[^\\s]+$"},
      {"file:", "file", "^file:[^\\s]+$"},
  };
};

const patterns& pat() {
  static const replicas<patterns> p;
  return p.get();
}

int confRank(std::string_view c) {
  if (c == "low") return 1;
  if (c == "medium") return 2;
  if (c == "high") return 3;
  return 0;
}

// Characters of s: each UTF-8 sequence and each invalid byte counts one.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n)
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : std::max<size_t>(1, base::decodeRune(s, i).second);
  return n;
}

std::string lengthClass(size_t n) {
  if (n == 0) return "0";
  if (n < 8) return "1-7";
  if (n < 12) return "8-11";
  if (n < 16) return "12-15";
  return "16+";
}

// The kind a span's word group gives a value no other test recognised.
std::string groupKind(std::string_view group) {
  if (group == "token") return "token";
  if (group == "password") return "plaintext";
  return "unknown";
}

boost::json::value paramJSON(const paramValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return boost::json::value(*i);
  return boost::json::value(std::get<std::string>(v));
}

}  // namespace

namespace {

// placeholder(id) appended to out: made for every masked value, in place, without a format.
void appendPlaceholder(std::string& out, std::string_view id) {
  out.append("***KYV:");
  out.append(id);
  out.append("***");
}

}  // namespace

std::string placeholder(std::string_view id) {
  std::string out;
  appendPlaceholder(out, id);
  return out;
}

Obs Engine::Begin(const std::vector<std::string>& extra) const {
  auto self = weak_from_this().lock();
  // An engine not owned by a shared pointer (a test's local) is borrowed without ownership.
  if (!self) self = std::shared_ptr<const Engine>(std::shared_ptr<const Engine>(), this);
  return Obs(std::move(self), extra);
}

Obs::Obs(std::shared_ptr<const Engine> e, const std::vector<std::string>& extra) : e_(std::move(e)) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  for (size_t i = 0; i < extra.size(); ++i) {
    if (i >= kMaxExtraPatterns) {
      warn(fmt::format("extra_mask_invalid: more than {} patterns", kMaxExtraPatterns));
      break;
    }
    if (extra[i].size() > kMaxExtraPatternBytes) {
      warn(fmt::format("extra_mask_invalid: pattern {} longer than {} bytes", i + 1, kMaxExtraPatternBytes));
      continue;
    }
    auto re = std::make_unique<re2::RE2>(extra[i], opts);
    if (!re->ok()) {
      warn(fmt::format("extra_mask_invalid: pattern {}", i + 1));
      continue;
    }
    extra_.push_back(std::move(re));
  }
}

void Obs::warn(std::string_view text) {
  if (std::find(warnings_.begin(), warnings_.end(), text) == warnings_.end()) warnings_.emplace_back(text);
}

void Obs::Rollback(size_t count) {
  if (masked_.size() > count) masked_.resize(count);
}

void Obs::Retain(size_t mark, const std::function<bool(const Summary&)>& keep) {
  if (mark >= masked_.size()) return;
  auto it = std::stable_partition(masked_.begin() + static_cast<std::ptrdiff_t>(mark), masked_.end(), keep);
  masked_.erase(it, masked_.end());
}

std::string Obs::nextId() {
  // Written in one piece: an observation of many files numbers thousands of secrets.
  char buf[24] = {'m'};
  const auto end = std::to_chars(buf + 1, buf + sizeof buf, ++n_).ptr;
  return std::string(buf, end);
}

std::string Obs::apply(std::string_view text, std::vector<span> spans, std::optional<int64_t> file,
                       std::optional<int64_t> row, std::string_view column, std::string_view pointer, bool positions,
                       const rangeList& comments) {
  if (text.find("***KYV:m") != std::string_view::npos) {
    bool any = false;
    findAll(pat().placeholder, text, [&](const std::vector<groupSpan>& g) {
      span sp;
      sp.s = g[0].s;
      sp.e = g[0].e;
      sp.layer = layerShape;
      sp.kind = "unknown";
      sp.conf = "low";
      spans.push_back(std::move(sp));
      any = true;
    });
    if (any) warn("placeholder_collision");
  }
  for (const auto& re : extra_) {
    const bool grouped = re->NumberOfCapturingGroups() >= 1;
    findAll(*re, text, [&](const std::vector<groupSpan>& g) {
      const groupSpan& secret = grouped && g[1].took ? g[1] : g[0];
      if (secret.s == secret.e) return;
      span sp;
      sp.s = secret.s;
      sp.e = secret.e;
      sp.layer = layerExtra;
      sp.conf = "low";
      spans.push_back(std::move(sp));
    });
  }
  if (spans.empty()) return std::string(text);
  std::vector<span> merged = mergeSpans(std::move(spans));
  if (size_t want = masked_.size() + merged.size(); want > masked_.capacity())
    masked_.reserve(std::max(want, 2 * masked_.capacity()));

  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  size_t comment = 0;
  // The line feeds the prefilter found in this text, when it read it by lines.
  const std::vector<size_t>* feeds = nullptr;
  if (positions && e_->pre)
    if (const textFacts* f = currentFacts(); f && f->whole(text))
      if (const textFacts::anchorFacts* a = f->anchorsOf(e_->pre.get()); a && a->haveLines) feeds = &a->feeds;
  lineCursor where(text, feeds);
  for (const span& sp : merged) {
    out.append(text.substr(at, sp.s - at));
    std::string_view secret = text.substr(sp.s, sp.e - sp.s);
    // Made in its place: an observation of many files holds thousands of them.
    Summary& sum = masked_.emplace_back();
    summarizeInto(sum, secret, sp);
    sum.id = nextId();
    sum.file = file;
    sum.row = row ? row : row_;
    sum.column = column.empty() ? column_ : std::string(column);
    sum.pointer = sp.pointer.empty() ? std::string(pointer) : sp.pointer;
    if (positions) std::tie(sum.line, sum.col) = where.at(sp.s);
    // Spans come in order of position, so the search for the first comment ending at or after
    // a secret never has to look back.
    while (comment < comments.size() && comments[comment].second < sp.e) ++comment;
    sum.inComment = comment < comments.size() && comments[comment].first <= sp.s;
    if (sp.quote) out.push_back('"');
    appendPlaceholder(out, sum.id);
    if (sp.quote) out.push_back('"');
    // The line breaks of a secret stay; most secrets have none.
    if (std::memchr(secret.data(), '\n', secret.size()) || std::memchr(secret.data(), '\r', secret.size()))
      for (char c : secret)
        if (c == '\r' || c == '\n') out.push_back(c);
    at = sp.e;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<span> mergeSpans(std::vector<span> spans) {
  // The finders of a file report its secrets mostly in order and apart, each once: such a list
  // is its own merge, and passes unmoved.
  bool apart = true;
  for (size_t i = 1; i < spans.size() && apart; ++i)
    apart = spans[i].s > spans[i - 1].s && spans[i].s >= spans[i - 1].e;
  if (apart) return spans;
  return mergeSpansSorting(std::move(spans));
}

std::vector<span> mergeSpansSorting(std::vector<span> spans) {
  // The records are large; their order is sorted by index and each is moved once.
  std::vector<uint32_t> order(spans.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const span& a = spans[x];
    const span& b = spans[y];
    if (a.s != b.s) return a.s < b.s;
    return a.e > b.e;
  });
  std::vector<span> merged;
  merged.reserve(spans.size());
  for (uint32_t i : order) {
    span& sp = spans[i];
    if (!merged.empty()) {
      span& last = merged.back();
      bool bothEmptyHere = sp.s == sp.e && last.s == last.e && sp.s == last.s;
      if (sp.s < last.e || bothEmptyHere) {
        last.e = std::max(last.e, sp.e);
        mergeMeta(last, sp);
        continue;
      }
    }
    merged.push_back(std::move(sp));
  }
  return merged;
}

void mergeMeta(span& kept, const span& other) {
  const bool keptHadKey = !kept.key.empty();
  if (!keptHadKey && !other.key.empty()) {
    kept.key = other.key;
    kept.layer = other.layer;
    kept.group = other.group;
    kept.ctx = other.ctx;
    kept.user = other.user;
    kept.refs = other.refs;
    kept.verifier = other.verifier;
  } else if (keptHadKey && !other.key.empty() && other.layer < kept.layer) {
    kept.layer = other.layer;
  }
  if ((!other.kind.empty() && kept.kind.empty()) || (other.recognized && !kept.recognized)) {
    kept.kind = other.kind;
    kept.algorithm = other.algorithm;
    kept.params = other.params;
    kept.recognized = other.recognized;
    if (kept.key.empty()) kept.layer = other.layer;
  }
  if (kept.conf.empty() || confRank(other.conf) > confRank(kept.conf)) kept.conf = other.conf;
  if (kept.user.empty()) kept.user = other.user;
  // A bare scalar that begins where the merged secret begins still needs its quotes.
  if (other.quote && other.s == kept.s) kept.quote = true;
}

std::pair<int64_t, int64_t> lineCol(std::string_view text, size_t off) { return lineCursor(text).at(off); }

lineCursor::lineCursor(std::string_view text, const std::vector<size_t>* feeds) : text_(text), feeds_(feeds) {}

std::pair<int64_t, int64_t> lineCursor::at(size_t off) {
  off = std::min(off, text_.size());
  if (off < pos_) *this = lineCursor(text_, feeds_);
  if (feeds_) {
    const std::vector<size_t>& feeds = *feeds_;
    if (nextFeed_ < feeds.size() && feeds[nextFeed_] < off) {
      while (nextFeed_ + 1 < feeds.size() && feeds[nextFeed_ + 1] < off) ++nextFeed_;
      counted_ = feeds[nextFeed_] + 1;
      chars_ = 0;
      ++nextFeed_;
      line_ = static_cast<int64_t>(nextFeed_) + 1;
    }
  }
  while (!feeds_ && pos_ < off) {
    const void* nl = std::memchr(text_.data() + pos_, '\n', off - pos_);
    if (!nl) break;
    pos_ = static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
    ++line_;
    counted_ = pos_;
    chars_ = 0;
  }
  pos_ = off;
  // Characters are counted as the line's text up to off decodes them: a sequence that off cuts
  // is left for the tail, where it reads as invalid bytes, and counted again once passed.
  for (;;) {
    // A run of ASCII bytes is as many characters, eight at a time.
    while (counted_ + 8 <= off) {
      uint64_t w;
      std::memcpy(&w, text_.data() + counted_, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      counted_ += 8;
      chars_ += 8;
    }
    if (counted_ >= off) break;
    const auto c = static_cast<unsigned char>(text_[counted_]);
    const size_t w = c < 0x80 ? 1 : std::max<size_t>(1, base::decodeRune(text_, counted_).second);
    if (counted_ + w > off) break;
    counted_ += w;
    ++chars_;
  }
  const size_t tail = charCount(text_.substr(counted_, off - counted_));
  return {line_, static_cast<int64_t>(chars_ + tail) + 1};
}

std::string matchRef(std::string_view value, const std::vector<std::string>& refs) {
  for (const auto& name : refs)
    for (const auto& r : pat().refs)
      if (r.name == name && fullMatch(value, r.re)) return std::string(r.type);
  return {};
}

namespace {

// The class bit of each ASCII byte for charClasses: lower case, upper case, digit, other.
struct asciiClasses {
  uint8_t of[128] = {};
  constexpr asciiClasses() {
    for (int c = 0; c < 128; ++c) of[c] = 8;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = 1;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = 2;
    for (int c = '0'; c <= '9'; ++c) of[c] = 4;
  }
};
constexpr asciiClasses kAsciiClasses;

}  // namespace

int charClasses(std::string_view value) {
  // An ASCII value by its bytes' classes.
  if (asciiText(value)) {
    unsigned seen = 0;
    for (char c : value) seen |= kAsciiClasses.of[static_cast<unsigned char>(c)];
    return std::popcount(seen);
  }
  bool lower = false, upper = false, digit = false, other = false;
  for (size_t i = 0; i < value.size();) {
    // An ASCII byte is its own character, and of the classes below only a letter or a digit.
    if (const auto c = static_cast<unsigned char>(value[i]); c < 0x80) {
      digit = digit || (c >= '0' && c <= '9');
      lower = lower || (c >= 'a' && c <= 'z');
      upper = upper || (c >= 'A' && c <= 'Z');
      other = other || !std::isalnum(c);
      ++i;
      continue;
    }
    auto [r, w] = base::decodeRune(value, i);
    if (w == 0) break;
    // An invalid byte decodes as U+FFFD of width 1; it is neither letter nor digit.
    if (r < 256 ? (r >= '0' && r <= '9') : uni::isDigit(r))
      digit = true;
    else if (uni::isLower(r))
      lower = true;
    else if (uni::isUpper(r))
      upper = true;
    else
      other = true;
    i += w;
  }
  return int(lower) + int(upper) + int(digit) + int(other);
}

Summary Obs::summarize(std::string_view text, const span& sp) const {
  Summary s;
  summarizeInto(s, text, sp);
  return s;
}

void Obs::summarizeInto(Summary& s, std::string_view text, const span& sp) const {
  s.layer = sp.layer == layerUnset ? layerShape : sp.layer;
  s.key = sp.key;
  s.kind = sp.kind;
  s.algorithm = sp.algorithm;
  s.params = sp.params;
  s.recognized = sp.recognized;
  s.confidence = sp.conf;
  std::string_view value = trimWhite(text);
  std::string plain;
  if (sp.kind.empty() && !value.empty()) {
    if (std::string ref = matchRef(value, sp.refs); !ref.empty()) {
      s.kind = "reference";
      s.params = {{"ref_type", ref}};
      s.recognized = true;
    } else if (hashResult h = recognizeHash(value, sp.ctx); h.ok) {
      s.kind = h.kind;
      s.algorithm = h.algorithm;
      s.params = h.params;
      s.recognized = true;
      if (h.kind == "plaintext") {
        plain = h.plain;
        value = plain;
      }
    } else if (sp.verifier && unsaltedHexHash(value)) {
      s.kind = "hash";
      s.algorithm = "possible_unsalted_hash";
      s.recognized = false;
      s.confidence = "low";
    } else if (unsaltedHexHash(value)) {
      s.kind = "unknown";
    } else {
      s.kind = groupKind(sp.group);
      if (sp.verifier && s.kind == "unknown") s.kind = "plaintext";
    }
  } else if (sp.kind.empty()) {
    s.kind = groupKind(sp.group);
  }
  if (s.confidence.empty()) s.confidence = "medium";
  if (s.kind == "hash" && sp.group == "password" && s.recognized) s.confidence = "high";

  if (s.kind == "hash") {
    if (s.algorithm == "possible_unsalted_hash" || s.algorithm == "tomcat-digest") {
      s.policyStatus = "legacy";
    } else {
      std::tie(s.policyStatus, s.policyVersion) = mask::policyStatus(e_->cat.get(), s.algorithm, s.params);
    }
    s.knownDefault = std::string(kNotEvaluated);
  } else if (s.kind == "plaintext") {
    s.empty = value.empty();
    s.lengthClass = lengthClass(charCount(value));
    s.charClasses = charClasses(value);
    s.knownDefault = !value.empty() && isKnownDefault(value);
    if (!sp.user.empty() || value.empty()) s.sameAsUsername = !value.empty() && value == sp.user;
  } else if (value.empty()) {
    s.empty = true;
  }
  s.reuseGroup = e_->reuseGroup(value, verifierClass(value, s, sp));
}

boost::json::object summaryJSON(const Summary& s) {
  boost::json::object o;
  o["id"] = s.id;
  if (s.file) o["file"] = *s.file;
  if (s.line != 0) o["line"] = s.line;
  if (s.col != 0) o["col"] = s.col;
  if (s.row) o["row"] = *s.row;
  if (!s.column.empty()) o["column"] = s.column;
  if (!s.pointer.empty()) o["pointer"] = s.pointer;
  if (!s.key.empty()) o["key"] = s.key;
  o["layer"] = layerJSON(s.layer == layerUnset ? layerShape : s.layer);
  o["kind"] = s.kind;
  o["recognized"] = s.recognized;
  if (!s.algorithm.empty()) o["algorithm"] = s.algorithm;
  if (!s.params.empty()) {
    boost::json::object p;
    for (const auto& [k, v] : s.params) p[k] = paramJSON(v);
    o["params"] = std::move(p);
  }
  o["confidence"] = s.confidence;
  if (!s.policyStatus.empty()) o["policy_status"] = s.policyStatus;
  if (!s.policyVersion.empty()) o["policy_version"] = s.policyVersion;
  if (s.empty) o["empty"] = *s.empty;
  if (!s.lengthClass.empty()) o["length_class"] = s.lengthClass;
  if (s.charClasses) o["char_classes"] = *s.charClasses;
  if (s.knownDefault) {
    if (const bool* b = std::get_if<bool>(&*s.knownDefault))
      o["known_default"] = *b;
    else
      o["known_default"] = std::get<std::string>(*s.knownDefault);
  }
  if (s.sameAsUsername) o["same_as_username"] = *s.sameAsUsername;
  if (s.inComment) o["in_comment"] = true;
  if (!s.reuseGroup.empty()) o["reuse_group"] = s.reuseGroup;
  return o;
}

}  // namespace halvarine::mask
