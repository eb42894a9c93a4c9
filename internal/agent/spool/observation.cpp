/*
 * Turns observations into JSON text and supplies what a record needs before that: random ids, time
 * texts, failure counts and the closing verdict on the reading. seal() runs once status, reason,
 * files and data are set, and fills the read block and the coverage; encodeObservation() then
 * writes the record through writeObservation() and its helpers. The writers share one jsonWriter,
 * where out grows, first steers the commas and ok turns false on a number JSON cannot carry.
 * Strings go through one escaping routine, escapeInto(), whether written member by member or
 * straight into reserved room.
 */
#include "internal/agent/spool/observation.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/mask/obs.h"

namespace halvarine::agent {

namespace bj = boost::json;

// ---- writing ----

namespace {

// The bytes a JSON text takes as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
  // 0x7F is plain here and in specialBytes() as well, so the scan by words and the scan by bytes
  // stop at the same places. Bytes of 0x80 and above stay false and are judged by decodeRune().
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

}  // namespace

namespace {

// The high bit of each of the eight bytes from p that needs more than a copy: a control byte, a
// byte of 0x80 and above, a quote or a backslash. The lowest bit set is exact (the borrow of a
// subtraction only reaches bytes above one that matched already), which is all that is asked.
uint64_t specialBytes(const char* p) {
  // Taking 0x20 from a smaller byte borrows and sets its high bit: 0x1F gives 0xFF. The xor turns
  // a quote or backslash into 0, and 0 minus 1 gives 0xFF too. The and with the inverted word
  // removes high bits that were set before the subtraction; the last v brings bytes of 0x80 and
  // above back in.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  uint64_t quote = v ^ (kOnes * '"'), back = v ^ (kOnes * '\\');
  return (((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((back - kOnes) & ~back) | v) & kHighs;
}

// The end of the run of s from i on (stopping at end) that is copied as it is: plain bytes and
// whole UTF-8 sequences other than U+2028 and U+2029, which JavaScript reads as line ends.
size_t copiedRun(std::string_view s, size_t i, size_t end) {
  // The answer can lie up to three bytes past end, because a sequence that begins before end is
  // stepped over whole.
  size_t j = i;
  for (;;) {
    bool found = false;
    if constexpr (std::endian::native == std::endian::little) {
      // The first byte of the word in memory is its lowest.
      for (; j + 8 <= end; j += 8) {
        if (uint64_t m = specialBytes(s.data() + j)) {
          // The flag of byte 2 is bit 23, and 23 / 8 gives 2 again.
          j += static_cast<size_t>(std::countr_zero(m)) / 8;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      while (j < end && kPlainBytes[static_cast<unsigned char>(s[j])]) j++;
      if (j >= end) return j;
    }
    if (static_cast<unsigned char>(s[j]) < 0x80) return j;
    auto [r, width] = base::decodeRune(s, j);
    // A width of at most 1 tells a broken byte from a real U+FFFD in the text, which is three
    // bytes wide and is copied.
    if ((r == 0xFFFD && width <= 1) || r == 0x2028 || r == 0x2029) return j;
    j += width;
  }
}

char* put(char* d, std::string_view s) {
  std::memcpy(d, s.data(), s.size());
  return d + s.size();
}

// The escaped form of s[i, end) written from d on; answers where the input stopped (a character
// that begins before end is written whole) and where the output did. Every byte becomes at most
// six.
std::pair<size_t, char*> escapeInto(std::string_view s, size_t i, size_t end, char* d, bool keepNul) {
  static constexpr char hex[] = "0123456789abcdef";
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  // Room is not checked here: the caller provides six bytes for each input byte, including up to
  // three bytes past end that belong to the last character.
  while (i < end) {
    size_t j = copiedRun(s, i, end);
    if (j > i) {
      std::memcpy(d, s.data() + i, j - i);
      d += j - i;
      i = j;
      if (i >= end) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          d = put(d, "\\\"");
          break;
        case '\\':
          d = put(d, "\\\\");
          break;
        case '\n':
          d = put(d, "\\n");
          break;
        case '\r':
          d = put(d, "\\r");
          break;
        case '\t':
          d = put(d, "\\t");
          break;
        case 0:
          d = put(d, keepNul ? "\\u0000" : replacement);
          break;
        default:
          d = put(d, "\\u00");
          *d++ = hex[c >> 4];
          *d++ = hex[c & 15];
      }
      i++;
      continue;
    }
    auto [r, width] = base::decodeRune(s, i);
    if (r == 0xFFFD && width <= 1) {
      // One replacement per byte that is not part of a valid sequence.
      d = put(d, replacement);
      i++;
    } else {
      // Only U+2028 and U+2029 are left at this point, since copiedRun() steps over the other
      // whole sequences.
      d = put(d, r == 0x2028 ? "\\u2028" : "\\u2029");
      i += width;
    }
  }
  return {i, d};
}

}  // namespace

size_t jsonTextBytes(std::string_view s) {
  size_t n = 2, i = 0;
  while (i < s.size()) {
    size_t j = copiedRun(s, i, s.size());
    n += j - i;
    i = j;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      n += c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' ? 2 : 6;
      i++;
      continue;
    }
    auto [r, width] = base::decodeRune(s, i);
    if (r == 0xFFFD && width <= 1) {
      n += 3;
      i++;
    } else {
      n += 6;
      i += width;
    }
  }
  return n;
}

// s must not be a view into out: out is resized before s is copied, and that may move its storage.
void jsonWriter::text(std::string_view s) {
  size_t i = copiedRun(s, 0, s.size());
  size_t at = out.size();
  if (i == s.size()) {
    // Most texts are copied whole: one write of the quoted text.
    out.resize(at + s.size() + 2);
    char* d = out.data() + at;
    d[0] = '"';
    if (!s.empty()) std::memcpy(d + 1, s.data(), s.size());
    d[s.size() + 1] = '"';
    return;
  }
  // Written in place a piece at a time, each into room for the longest form of its bytes; the
  // room is a bound on the piece, not on the text, so a large text never asks six times its size.
  constexpr size_t kPiece = 16384;
  // The sum is the text already in out, the plain run of i bytes, the two quotes and six bytes for
  // each byte of the piece. The 3 covers a four-byte sequence that begins on the piece's last
  // byte.
  out.resize_and_overwrite(at + i + 1 + 6 * std::min(s.size() - i, kPiece + 3) + 1, [&](char* buf, size_t) {
    char* d = buf + at;
    *d++ = '"';
    std::memcpy(d, s.data(), i);
    d += i;
    auto [next, end] = escapeInto(s, i, std::min(s.size(), i + kPiece), d, keepNul);
    i = next;
    d = end;
    if (i == s.size()) *d++ = '"';
    return static_cast<size_t>(d - buf);
  });
  // Each round goes on where the last one stopped, which may be up to three bytes past the piece's
  // end. The round that reaches the end of s writes the closing quote.
  while (i < s.size()) {
    size_t from = out.size();
    out.resize_and_overwrite(from + 6 * (std::min(s.size() - i, kPiece) + 3) + 1, [&](char* buf, size_t) {
      auto [next, end] = escapeInto(s, i, std::min(s.size(), i + kPiece), buf + from, keepNul);
      i = next;
      char* d = end;
      if (i == s.size()) *d++ = '"';
      return static_cast<size_t>(d - buf);
    });
  }
}

void jsonWriter::integer(int64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

void jsonWriter::key(std::string_view k) {
  // The records' own member names: the comma, the quoted name and the colon in one write.
  constexpr size_t kShort = 48;
  if (k.size() <= kShort &&
      std::all_of(k.begin(), k.end(), [](char c) { return kPlainBytes[static_cast<unsigned char>(c)]; })) {
    // The four extra bytes are the comma, the two quotes and the colon.
    char buf[kShort + 4];
    size_t n = 0;
    if (!first) buf[n++] = ',';
    first = false;
    buf[n++] = '"';
    if (!k.empty()) std::memcpy(buf + n, k.data(), k.size());
    n += k.size();
    buf[n++] = '"';
    buf[n++] = ':';
    out.append(buf, n);
    return;
  }
  // A long name, or one with bytes that need a closer look, takes the general way through text().
  comma();
  text(k);
  out += ':';
}

// A whole double prints without a fraction, so 1.0 and 1 give the same text and do not change a
// digest. The exponent form is used below 1e-6 and from 1e21 on. NaN and the infinities give an
// empty text, which number() takes as a failure.
std::string numberText(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  double f = v.is_double() ? v.get_double() : 0;
  if (!std::isfinite(f)) return "";
  double a = std::fabs(f);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf.data(), res.ptr);
  if (sci) {
    // Go writes 1e-7, not 1e-07.
    auto e = t.find("e-0");
    // Only negative exponents of one digit carry the extra zero: in 1e-07 the character at e + 2
    // goes, while 1e-10 has no match.
    if (e != std::string::npos && e + 3 < t.size()) t.erase(e + 2, 1);
  }
  return t;
}

void jsonWriter::number(const bj::value& v) {
  if (v.is_int64()) return integer(v.get_int64());
  std::string t = numberText(v);
  if (t.empty()) {
    // The 0 keeps the text well formed for the writes that follow; encodeWith() and digestText()
    // discard the result once ok is false.
    ok = false;
    t = "0";
  }
  out += t;
}

// sorted is handed down to the nested values, so the text depends on the members and not on the
// order they were put in, which the digest needs. Without it an object keeps its own order. The
// recursion goes as deep as the value is nested.
void jsonWriter::value(const bj::value& v, bool sorted) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      boolean(v.get_bool());
      break;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      number(v);
      break;
    case bj::kind::string:
      text(std::string_view(v.get_string()));
      break;
    case bj::kind::array:
      open('[');
      for (const auto& e : v.get_array()) {
        comma();
        value(e, sorted);
      }
      close(']');
      break;
    case bj::kind::object: {
      const auto& o = v.get_object();
      open('{');
      if (sorted) {
        // Most objects of data are small rows: their order is made on the stack.
        std::array<const bj::key_value_pair*, 16> small;
        std::vector<const bj::key_value_pair*> large;
        const bj::key_value_pair** kv = small.data();
        if (o.size() > small.size()) {
          large.resize(o.size());
          kv = large.data();
        }
        size_t n = 0;
        for (const auto& m : o) kv[n++] = &m;
        std::sort(kv, kv + n, [](auto* a, auto* b) { return a->key() < b->key(); });
        for (size_t i = 0; i < n; i++) {
          key(kv[i]->key());
          value(kv[i]->value(), sorted);
        }
      } else {
        for (const auto& m : o) {
          key(m.key());
          value(m.value(), sorted);
        }
      }
      close('}');
      break;
    }
  }
}

namespace {

// With the default arguments here and in intMember(), an empty text or a zero is left out, so a
// reader cannot tell it from a value that was never set; false as the last argument forces the
// member out.
void textMember(jsonWriter& w, std::string_view k, std::string_view v, bool omitEmpty = true) {
  if (omitEmpty && v.empty()) return;
  w.key(k);
  w.text(v);
}
void intMember(jsonWriter& w, std::string_view k, int64_t v, bool omitZero = true) {
  if (omitZero && v == 0) return;
  w.key(k);
  w.integer(v);
}
}  // namespace

namespace {

// A record written straight into room made for the whole of it at once, as jsonWriter would
// write it member by member; names are given quoted with their colon.
struct directWriter {
  // The next byte to write. It moves on without a check for room, so summaryRoom() has to bound
  // the whole record beforehand.
  char* d;
  bool keepNul;
  bool first = true;

  void raw(std::string_view s) {
    std::memcpy(d, s.data(), s.size());
    d += s.size();
  }
  void name(std::string_view quoted) {
    if (!first) *d++ = ',';
    first = false;
    raw(quoted);
  }
  void text(std::string_view s) {
    *d++ = '"';
    d = escapeInto(s, 0, s.size(), d, keepNul).second;
    *d++ = '"';
  }
  // 20 bytes hold the longest int64: the minus sign and 19 digits.
  void integer(int64_t v) { d = std::to_chars(d, d + 20, v).ptr; }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void textMember(std::string_view quoted, std::string_view v, bool omitEmpty = true) {
    if (omitEmpty && v.empty()) return;
    name(quoted);
    text(v);
  }
  void intMember(std::string_view quoted, int64_t v, bool omitZero = true) {
    if (omitZero && v == 0) return;
    name(quoted);
    integer(v);
  }
};

// Room for a masked entry: its names, numbers and marks take less than the constant, and no
// byte of a text becomes more than six.
size_t summaryRoom(const mask::Summary& s) {
  // A text that writeSummary() writes must be counted here, or the record can run past its room.
  // The 32 bytes per parameter cover its marks and a number: comma, two quotes, colon and at most
  // 20 digits make 24.
  size_t texts = s.id.size() + s.column.size() + s.pointer.size() + s.key.size() + s.kind.size() + s.algorithm.size() +
                 s.confidence.size() + s.policyStatus.size() + s.policyVersion.size() + s.lengthClass.size() +
                 s.reuseGroup.size();
  if (s.knownDefault)
    if (const auto* t = std::get_if<std::string>(&*s.knownDefault)) texts += t->size();
  size_t room = 768;
  for (const auto& [k, v] : s.params) {
    texts += k.size();
    if (const auto* t = std::get_if<std::string>(&v)) texts += t->size();
    room += 32;
  }
  return room + 6 * texts;
}

}  // namespace

void writeSummary(jsonWriter& w, const mask::Summary& s) {
  // A line holds thousands of these: each is written in one piece, not member by member.
  size_t at = w.out.size();
  // The room is an upper bound; the length returned at the end cuts out back to what was written.
  w.out.resize_and_overwrite(at + summaryRoom(s), [&](char* buf, size_t) {
    directWriter r{buf + at, w.keepNul};
    *r.d++ = '{';
    r.textMember(R"("id":)", s.id, false);
    if (s.file) r.intMember(R"("file":)", *s.file, false);
    r.intMember(R"("line":)", s.line);
    r.intMember(R"("col":)", s.col);
    if (s.row) r.intMember(R"("row":)", *s.row, false);
    r.textMember(R"("column":)", s.column);
    r.textMember(R"("pointer":)", s.pointer);
    r.textMember(R"("key":)", s.key);
    r.name(R"("layer":)");
    // An unset layer is written as the shape layer. The extra layer is written as a text and the
    // others as numbers, so the member has two JSON types.
    if (mask::Layer l = s.layer == mask::layerUnset ? mask::layerShape : s.layer; l == mask::layerExtra)
      r.text("extra");
    else
      r.integer(static_cast<int64_t>(l));
    r.textMember(R"("kind":)", s.kind, false);
    r.name(R"("recognized":)");
    r.boolean(s.recognized);
    r.textMember(R"("algorithm":)", s.algorithm);
    if (!s.params.empty()) {
      r.name(R"("params":)");
      *r.d++ = '{';
      bool firstParam = true;
      for (const auto& [k, v] : s.params) {
        if (!firstParam) *r.d++ = ',';
        firstParam = false;
        r.text(k);
        *r.d++ = ':';
        if (const auto* i = std::get_if<int64_t>(&v))
          r.integer(*i);
        else
          r.text(std::get<std::string>(v));
      }
      *r.d++ = '}';
    }
    r.textMember(R"("confidence":)", s.confidence, false);
    r.textMember(R"("policy_status":)", s.policyStatus);
    r.textMember(R"("policy_version":)", s.policyVersion);
    if (s.empty) {
      r.name(R"("empty":)");
      r.boolean(*s.empty);
    }
    r.textMember(R"("length_class":)", s.lengthClass);
    if (s.charClasses) r.intMember(R"("char_classes":)", *s.charClasses, false);
    if (s.knownDefault) {
      r.name(R"("known_default":)");
      if (const bool* b = std::get_if<bool>(&*s.knownDefault))
        r.boolean(*b);
      else
        r.text(std::get<std::string>(*s.knownDefault));
    }
    if (s.sameAsUsername) {
      r.name(R"("same_as_username":)");
      r.boolean(*s.sameAsUsername);
    }
    if (s.inComment) {
      r.name(R"("in_comment":)");
      r.boolean(true);
    }
    r.textMember(R"("reuse_group":)", s.reuseGroup);
    *r.d++ = '}';
    return static_cast<size_t>(r.d - buf);
  });
  // The record was written past key(), which puts a comma only when first is false; this makes a
  // member that follows get its comma.
  w.first = false;
}

namespace {

void textList(jsonWriter& w, std::string_view k, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.key(k);
  w.open('[');
  for (const auto& s : v) {
    w.comma();
    w.text(s);
  }
  w.close(']');
}

void writeSource(jsonWriter& w, const sourceV2& s) {
  w.open('{');
  textMember(w, "kind", s.kind, false);
  textMember(w, "pack", s.pack);
  intMember(w, "pack_version", s.packVersion);
  textMember(w, "watch_point", s.watchPoint);
  textMember(w, "source_ref", s.sourceRef);
  textMember(w, "probe_id", s.probeId);
  textMember(w, "task_id", s.taskId);
  textMember(w, "task_kind", s.taskKind);
  w.close('}');
}

void writeRead(jsonWriter& w, const readV2& r) {
  w.open('{');
  // A duration of 0 is written, while the wait, the failures and the numbers of a limit are left
  // out at 0.
  intMember(w, "duration_ms", r.durationMs, false);
  intMember(w, "waited_ms", r.waitedMs);
  textMember(w, "outcome", r.outcome, false);
  if (!r.limits.empty()) {
    w.key("limits");
    w.open('[');
    for (const auto& l : r.limits) {
      w.comma();
      w.open('{');
      textMember(w, "kind", l.kind, false);
      intMember(w, "limit", l.limit);
      intMember(w, "seen", l.seen);
      w.close('}');
    }
    w.close(']');
  }
  textMember(w, "reader", r.reader, false);
  intMember(w, "failures", r.failures);
  w.close('}');
}

void writeCoverage(jsonWriter& w, const coverageV2& c) {
  w.open('{');
  // These are written whenever they are set, so false or 0 stays distinct from a value that is not
  // known.
  if (c.complete) {
    w.key("complete");
    w.boolean(*c.complete);
  }
  if (c.expected) {
    w.key("expected");
    w.integer(*c.expected);
  }
  if (c.observed) {
    w.key("observed");
    w.integer(*c.observed);
  }
  textMember(w, "detail", c.detail);
  w.close('}');
}

}  // namespace

// digestText() hashes this text when it runs without fileRevs, so another name, order or rule of
// omission here changes those digests.
void writeFile(jsonWriter& w, const observedFile& f) {
  w.open('{');
  textMember(w, "path", f.path, false);
  textMember(w, "real_path", f.realPath);
  textMember(w, "requested_as", f.requestedAs);
  textMember(w, "status", f.status, false);
  textMember(w, "reason_code", f.reasonCode);
  textMember(w, "file_class", f.fileClass, false);
  textMember(w, "file_class_reason", f.fileClassReason);
  intMember(w, "source_revision", f.sourceRevision, false);
  // absent writes nothing, yes and no give a boolean, and unknown gives a text.
  switch (f.rawChanged) {
    case rawChange::absent:
      break;
    case rawChange::no:
    case rawChange::yes:
      w.key("raw_changed_since_last_read");
      w.boolean(f.rawChanged == rawChange::yes);
      break;
    case rawChange::unknown:
      w.key("raw_changed_since_last_read");
      w.text("unknown");
      break;
  }
  textMember(w, "encoding", f.encoding);
  textMember(w, "mask_coverage", f.maskCoverage);
  intMember(w, "bytes", f.bytes);
  if (f.truncated) {
    w.key("truncated");
    w.boolean(true);
  }
  textMember(w, "content", f.content);
  textMember(w, "content_sha256", f.contentSHA256);
  if (f.summary) {
    w.key("summary");
    w.value(*f.summary, true);
  }
  if (f.metadata) {
    w.key("metadata");
    // Metadata keeps its own member order, unlike the summary above: the same members in another
    // order give another text.
    w.value(*f.metadata, false);
  }
  w.close('}');
}

// masked, when given, is the ready-made JSON text of the entries in o.masked. It is used only if
// o.masked is not empty too; an empty text falls back to writing the entries one by one.
// digestText() hashes the output of this function, so a change of format changes the digests.
void writeObservation(jsonWriter& w, const observationV2& o, const std::string_view* masked) {
  w.open('{');
  textMember(w, "schema", o.schema, false);
  textMember(w, "obs_id", o.obsId, false);
  textMember(w, "capture_id", o.captureId);
  textMember(w, "node_key", o.nodeKey, false);
  textMember(w, "tenant_id", o.tenantId, false);
  intMember(w, "plan_version", o.planVersion);
  textMember(w, "plan_item", o.planItem);
  w.key("source");
  writeSource(w, o.source);
  if (o.subject && !o.subject->empty()) {
    const auto& s = *o.subject;
    w.key("subject");
    w.open('{');
    textMember(w, "instance_key", s.instanceKey);
    textMember(w, "path", s.path);
    textMember(w, "principal", s.principal);
    textMember(w, "resource", s.resource);
    textMember(w, "channel", s.channel);
    w.close('}');
  }
  textMember(w, "collected_at", o.collectedAt, false);
  textMember(w, "confirmed_at", o.confirmedAt);
  textMember(w, "read_batch_at", o.readBatchAt);
  if (o.window) {
    w.key("window");
    w.open('{');
    textMember(w, "from", o.window->from, false);
    textMember(w, "to", o.window->to, false);
    w.close('}');
  }
  textMember(w, "status", o.status, false);
  textMember(w, "reason_code", o.reasonCode);
  if (o.coverage) {
    w.key("coverage");
    writeCoverage(w, *o.coverage);
  }
  if (o.read) {
    w.key("read");
    writeRead(w, *o.read);
  }
  textMember(w, "mask_policy_version", o.maskPolicyVersion, false);
  textMember(w, "known_default_version", o.knownDefaultVersion);
  intMember(w, "reuse_key_version", o.reuseKeyVersion);
  if (!o.files.empty()) {
    w.key("files");
    w.open('[');
    for (const auto& f : o.files) {
      w.comma();
      writeFile(w, f);
    }
    w.close(']');
  }
  w.key("data");
  // data is written even when there is none: a missing or null value becomes an empty object.
  if (o.data && !o.data->is_null())
    w.value(*o.data, true);
  else
    w.out += "{}";
  if (!o.masked.empty()) {
    w.key("masked");
    w.open('[');
    if (masked && !masked->empty()) {
      // The last byte of the ready-made text is cut off, so that text must end in exactly one
      // separator after its last entry.
      w.out += masked->substr(0, masked->size() - 1);
    } else {
      for (const auto& s : o.masked) {
        w.comma();
        writeSummary(w, s);
      }
    }
    w.close(']');
  }
  textList(w, "mask_warning", o.maskWarning);
  textList(w, "errors", o.errors);
  if (o.raw) {
    w.key("raw");
    w.boolean(true);
  }
  textMember(w, "requested_by", o.requestedBy);
  textMember(w, "mask_rules_version", o.maskRulesVersion, false);
  intMember(w, "seq", o.seq);
  textMember(w, "digest", o.digest);
  w.close('}');
}

namespace {

base::Result<std::string> encodeWith(const observationV2& o, const std::string_view* masked) {
  jsonWriter w;
  // Room for the files' contents and the masked entries at once: a line of many files is about
  // a megabyte, and growing to it by doubling copies it many times over.
  size_t guess = 512 + (masked ? masked->size() : 192 * o.masked.size());
  for (const auto& f : o.files) guess += 256 + f.content.size() + f.path.size() + f.realPath.size();
  w.out.reserve(guess);
  writeObservation(w, o, masked);
  // Checked after the whole record is written, since a bad number may sit anywhere in data, a
  // summary or metadata.
  if (!w.ok) return base::fail("observation: a number that JSON cannot carry");
  return std::move(w.out);
}

}  // namespace

base::Result<std::string> encodeObservation(const observationV2& o) { return encodeWith(o, nullptr); }

base::Result<std::string> encodeObservation(const observationV2& o, std::string_view masked) {
  return encodeWith(o, &masked);
}

// ---- identifiers and times ----

void randomBytes(void* out, size_t n) {
  // RAND_bytes() answers 1 on success. arc4random_buf() reports no failure, so the buffer is
  // filled either way and callers have nothing to check.
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) arc4random_buf(out, n);
}

namespace {

// Bytes for identifiers are drawn from OpenSSL's source a block at a time (one call per 256
// identifiers instead of one each); a forked child never hands out its parent's bytes.
std::atomic<uint64_t> forkGeneration{0};

}  // namespace

void idBytes(unsigned char* out, size_t n) {
  // The handler runs in the child after a fork and raises the child's own copy of the counter. The
  // static makes the registration happen once, whichever thread comes first.
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
    return true;
  }();
  (void)registered;
  struct pool {
    std::array<unsigned char, 4096> bytes;
    // Starts as used up, so a thread's first call fills its pool.
    size_t used = 4096;
    uint64_t generation = 0;
  };
  thread_local pool p;
  if (n > p.bytes.size()) return randomBytes(out, n);
  uint64_t g = forkGeneration.load(std::memory_order_relaxed);
  // A rest too short for n is dropped and not split: with 4090 bytes used and n at 16 the pool is
  // filled anew. A differing generation means the pool was filled before a fork, and the parent
  // may hand out the same bytes.
  if (p.used + n > p.bytes.size() || p.generation != g) {
    randomBytes(p.bytes.data(), p.bytes.size());
    p.used = 0;
    p.generation = g;
  }
  std::memcpy(out, p.bytes.data() + p.used, n);
  // What was handed out is not kept.
  std::memset(p.bytes.data() + p.used, 0, n);
  p.used += n;
}

std::string newUUID() {
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char b[16];
  idBytes(b, sizeof b);
  // Sets version 4 and the standard variant: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
  // The other 122 bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < sizeof b; i++) {
    // The dashes are in the string from the start; their four places are stepped over.
    if (at == 8 || at == 13 || at == 18 || at == 23) at++;
    out[at++] = hex[b[i] >> 4];
    out[at++] = hex[b[i] & 15];
  }
  return out;
}

std::string tsOf(base::Time t) { return base::rfc3339(t, true, 0); }

// ---- read health ----

int64_t readHealth::note(const std::string& key, bool failed) {
  base::mutexLock g(mu_);
  if (!failed) {
    fails_.erase(key);
    return 0;
  }
  // Bounds the map: once it has grown past the limit, the streaks of all keys are forgotten and
  // this key counts from 1 again.
  if (fails_.size() > kReadHealthKeys) fails_.clear();
  return ++fails_[key];
}

// note() erases a key on success, so the map's size is the number of keys failing now. The second
// number is the longest streak, 0 when nothing fails.
std::pair<int64_t, int64_t> readHealth::failing() {
  base::mutexLock g(mu_);
  int64_t longest = 0;
  for (const auto& [k, n] : fails_) longest = std::max(longest, n);
  return {static_cast<int64_t>(fails_.size()), longest};
}

// ---- sealing ----

namespace {

const bj::value* member(const std::optional<bj::value>& data, std::string_view name) {
  if (!data || !data->is_object()) return nullptr;
  return data->get_object().if_contains(name);
}

bool isTrue(const bj::value* v) { return v && v->is_bool() && v->get_bool(); }

bool isZeroNumber(const bj::value& v) {
  if (v.is_int64()) return v.get_int64() == 0;
  if (v.is_uint64()) return v.get_uint64() == 0;
  return v.get_double() == 0;
}

}  // namespace

// A value counts as empty when it is null, false, 0, an empty text or container, or an object
// whose members are all empty. An array with elements is never empty, not even [0]. Objects are
// looked into at depths 0 and 1 only: {"a":{"b":0}} is empty, but {"a":{"b":{"c":0}}} is not,
// because b sits at depth 2 and has a member.
bool emptyValue(const bj::value* v, int depth) {
  if (!v) return true;
  switch (v->kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return !v->get_bool();
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return isZeroNumber(*v);
    case bj::kind::string:
      return v->get_string().empty();
    case bj::kind::array:
      return v->get_array().empty();
    case bj::kind::object: {
      const auto& o = v->get_object();
      if (o.empty()) return true;
      if (depth >= 2) return false;
      for (const auto& m : o)
        if (!emptyValue(&m.value(), depth + 1)) return false;
      return true;
    }
  }
  return true;
}

std::optional<bool> resultFound(const bj::object& data) {
  static constexpr std::string_view keys[] = {"rows",    "removed", "records", "events",    "matches",
                                              "entries", "changes", "values",  "listeners", "rules"};
  bool anyKey = false;
  for (auto k : keys) {
    const bj::value* v = data.if_contains(k);
    if (!v) continue;
    anyKey = true;
    // Depth 2 stops the look inside an object, so one with members counts as found even if they
    // are zeros.
    if (!emptyValue(v, 2)) return true;
  }
  const bj::value* present = data.if_contains("present");
  // With list members present but empty, only present can still say found:
  // {"rows":[],"present":true} is true, while {"rows":[],"exists":true} is false, as exists is not
  // asked.
  if (anyKey) return present && present->is_bool() && present->get_bool();
  if (present && present->is_bool()) return present->get_bool();
  const bj::value* exists = data.if_contains("exists");
  if (exists && exists->is_bool()) return exists->get_bool();
  // No member that tells; readOutcome() then judges the data as a whole with emptyValue().
  return std::nullopt;
}

// The first match wins, so the order matters: the status comes before the reason code, and a file
// that was read makes the outcome a value before data is looked at. Within an error, a timed_out
// flag in data outranks the reason code.
std::string readOutcome(const observationV2& o) {
  const std::string& st = o.status;
  const std::string& rc = o.reasonCode;
  if (st == "error") {
    if (isTrue(member(o.data, "timed_out"))) return "timeout";
    if (rc == "timeout") return "timeout";
    if (rc == "not_found") return "not_found";
    if (rc == "access_denied") return "denied";
    if (rc == "quota_exceeded" || rc == "permission_boundary") return "limited";
    return "error";
  }
  if (st == "denied") return "denied";
  if (st == "partial") return "partial";
  if (st == "deferred") return "deferred";
  if (st == "unsupported") return "unsupported";
  if (rc == "not_found") return "not_found";
  for (const auto& f : o.files)
    if (f.status == "ok" || f.status == "unchanged" || f.status == "partial") return "value";
  if (o.data && o.data->is_object()) {
    if (auto found = resultFound(o.data->get_object())) return *found ? "value" : "empty";
  }
  const bj::value* d = o.data ? &*o.data : nullptr;
  if (emptyValue(d, 0)) return "empty";
  return "value";
}

// Call it after status, reasonCode, data, files, errors and maskWarning are set, as the verdicts
// are drawn from them. An existing read block is replaced, while a coverage verdict already given
// is kept.
void seal(observationV2& o, const std::vector<limitV2>& limits, std::optional<base::Time> started,
          base::duration waited, base::Time now, readHealth* health) {
  readV2 r;
  r.limits = limits;
  if (started) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *started).count();
    // Without a start time, or when now is not later than it, the duration keeps its default.
    if (ms > 0) r.durationMs = ms;
  }
  r.waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  // A limit is inferred only when the caller names none. The reason code goes before the flags in
  // data, and the limit and seen numbers are 0, which writeRead() leaves out.
  if (r.limits.empty()) {
    std::string kind;
    if (o.reasonCode == "quota_exceeded")
      kind = "quota";
    else if (o.reasonCode == "permission_boundary")
      kind = "permission";
    else if (o.reasonCode == "timeout" || isTrue(member(o.data, "timed_out")))
      kind = "time";
    else if (isTrue(member(o.data, "truncated")))
      kind = "quota";
    if (!kind.empty()) r.limits.push_back({kind, 0, 0});
  }
  r.outcome = readOutcome(o);
  // The order decides: an error that also has limits is failed, not degraded. An unsupported
  // status counts as failed too, unless the platform is the reason. A record with status ok is
  // still degraded when it carries errors, mask warnings or a limit.
  if (r.outcome == "error" || r.outcome == "timeout" ||
      (o.status == "unsupported" && o.reasonCode != "unsupported_platform")) {
    r.reader = "failed";
  } else if (o.status == "partial" || !r.limits.empty() || !o.maskWarning.empty() ||
             (o.status == "ok" && !o.errors.empty())) {
    r.reader = "degraded";
  } else {
    r.reader = "ok";
  }
  if (!o.planItem.empty() && health) {
    std::string key = o.source.kind;
    // The NUL keeps the two parts apart: kind a with item bc and kind ab with item c would
    // otherwise share one failure count.
    key += '\0';
    key += o.planItem;
    r.failures = health->note(key, r.reader == "failed");
  }
  // Taken before r is moved into o.read. Inferred limits count as well, so an ok record whose data
  // says truncated is not complete.
  bool noLimit = r.limits.empty();
  o.read = std::move(r);
  if (!o.coverage) o.coverage.emplace();
  if (!o.coverage->complete) o.coverage->complete = o.status == "ok" && noLimit;
}

}  // namespace halvarine::agent
