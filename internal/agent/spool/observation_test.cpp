/*
 * Checks the agent's observation record from two sides: how a filled record becomes one line of
 * JSON, and how seal() works out the read outcome, reader state, limits and coverage that the line
 * reports. The encoding tests start from the small record of started(), change some members and
 * compare bytes, so a change of member order, escaping or omission shows up. For long and random
 * texts the writer is held against escapedByByte(), a slow reference that is itself compared with
 * hand-written answers. Further tests cover identifiers, timestamps, the counts of consecutive
 * failures that seal() updates when given a book, and readOutcome() on unsealed records.
 */
#include "internal/agent/spool/observation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <set>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/mask/obs.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using base::Time;
using namespace std::chrono_literals;

// The smallest ok record the tests build on. Read, coverage and data stay unset, so a test sees
// there only what it sets itself or what seal() derives.
observationV2 started() {
  observationV2 o;
  o.schema = std::string(kObsSchema);
  o.obsId = "11111111-2222-4333-8444-555555555555";
  o.nodeKey = "node-1";
  o.tenantId = "";
  o.collectedAt = "2026-03-01T08:05:09Z";
  o.status = "ok";
  o.maskPolicyVersion = std::string(kMaskPolicy);
  o.maskRulesVersion = "none";
  o.source.kind = "file_meta";
  return o;
}

// EXPECT does not stop the caller, so text that fails to parse comes back as a null value; a
// caller that goes on to look inside must check the kind first.
bj::value parse(std::string_view s) {
  auto v = base::json::parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : bj::value();
}

TEST(ObservationLine, BareRecordAfterSealing) {
  auto o = started();
  // No limits, no start time, no wait and no failure book: what seal() adds here comes from the
  // record alone. The empty tenant and the unset data are still written, as "" and {}, while a
  // zero wait and a zero failure count are left out.
  seal(o, {}, std::nullopt, 0s, Time(), nullptr);
  auto line = encodeObservation(o);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"schema":"kyv.observation.v2","obs_id":"11111111-2222-4333-8444-555555555555","node_key":"node-1",)"
            R"("tenant_id":"","source":{"kind":"file_meta"},"collected_at":"2026-03-01T08:05:09Z","status":"ok",)"
            R"("coverage":{"complete":true},"read":{"duration_ms":0,"outcome":"empty","reader":"ok"},)"
            R"("mask_policy_version":"kyv-mask@1","data":{},"mask_rules_version":"none"})");
}

TEST(ObservationLine, EveryMemberInItsOrder) {
  auto o = started();
  o.planVersion = 7;
  o.planItem = "item-1";
  // Filled by position: kind, pack, pack version, watch point, source ref, probe id, task id, task
  // kind. The check on "source" below pins that mapping, so a reordered struct fails there.
  o.source = {"config", "pack-a", 3, "wp", "ref", "probe-x", "task-1", "read"};
  o.subject = subjectV2{"ik", "C:\\x", "p", "r", "ch"};
  o.confirmedAt = o.collectedAt;
  o.readBatchAt = "2026-03-01T08:05:00Z";
  o.window = windowV2{"2026-03-01T08:00:00Z", "2026-03-01T08:05:00Z"};
  o.status = "partial";
  o.reasonCode = "partial_coverage";
  // The two unset values and the empty text must not reach the line: the part is expected as
  // {"complete":false} and nothing more.
  o.coverage = coverageV2{false, std::nullopt, std::nullopt, ""};
  o.read = readV2{12, 3, "partial", {{"rows", 100, 250}}, "degraded", 2};
  o.reuseKeyVersion = 4;
  observedFile f;
  f.path = "C:\\app\\web.config";
  f.realPath = "C:\\app\\web.config";
  f.requestedAs = "C:\\app\\*.config";
  f.status = "ok";
  f.fileClass = "normal";
  f.sourceRevision = 2;
  f.rawChanged = rawChange::unknown;
  f.encoding = "utf-8";
  f.maskCoverage = "format";
  f.bytes = 10;
  f.content = "x";
  f.contentSHA256 = std::string(64, 'a');
  // Keys are given out of order at both levels, z before a and y before b, to show that sorting
  // goes down into nested objects. The metadata below has size before mtime and must keep that
  // order.
  f.summary = bj::object{{"z", 1}, {"a", bj::object{{"y", 1}, {"b", 2}}}};
  f.metadata = bj::object{{"size", 10}, {"mtime", "t"}};
  o.files.push_back(f);
  o.data = bj::object{{"rows", bj::array{1}}, {"b", true}, {"a", nullptr}};
  mask::Summary s;
  s.id = "m1";
  s.key = "password";
  o.masked.push_back(s);
  o.maskWarning = {"placeholder_collision"};
  o.errors = {"one", "two"};
  o.raw = true;
  o.requestedBy = "admin@example";
  o.seq = 9;
  o.digest = std::string(32, 'f');
  auto line = encodeObservation(o);
  ASSERT_TRUE(line);
  // Member order of the record and its parts; free-form objects sorted, fixed ones as given.
  std::vector<std::string> order = {"\"schema\"",
                                    "\"obs_id\"",
                                    "\"node_key\"",
                                    "\"tenant_id\"",
                                    "\"plan_version\":7",
                                    "\"plan_item\"",
                                    "\"source\"",
                                    "\"subject\"",
                                    "\"collected_at\"",
                                    "\"confirmed_at\"",
                                    "\"read_batch_at\"",
                                    "\"window\"",
                                    "\"status\"",
                                    "\"reason_code\"",
                                    "\"coverage\"",
                                    "\"read\"",
                                    "\"mask_policy_version\"",
                                    "\"reuse_key_version\"",
                                    "\"files\"",
                                    "\"data\"",
                                    "\"masked\"",
                                    "\"mask_warning\"",
                                    "\"errors\"",
                                    "\"raw\":true",
                                    "\"requested_by\"",
                                    "\"mask_rules_version\"",
                                    "\"seq\":9",
                                    "\"digest\""};
  size_t at = 0;
  for (const auto& k : order) {
    // Each search starts where the previous name was found, so a name that occurs only before that
    // point is not found and the test fails. Mere presence would not pass.
    size_t p = line->find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " after " << at << " in " << *line;
    at = p;
  }
  EXPECT_NE(line->find(R"("source":{"kind":"config","pack":"pack-a","pack_version":3,"watch_point":"wp",)"
                       R"("source_ref":"ref","probe_id":"probe-x","task_id":"task-1","task_kind":"read"})"),
            std::string::npos);
  EXPECT_NE(line->find(R"("read":{"duration_ms":12,"waited_ms":3,"outcome":"partial",)"
                       R"("limits":[{"kind":"rows","limit":100,"seen":250}],"reader":"degraded","failures":2})"),
            std::string::npos);
  EXPECT_NE(line->find(R"("coverage":{"complete":false})"), std::string::npos);
  EXPECT_NE(line->find(R"("raw_changed_since_last_read":"unknown")"), std::string::npos);
  EXPECT_NE(line->find(R"("summary":{"a":{"b":2,"y":1},"z":1},"metadata":{"size":10,"mtime":"t"})"), std::string::npos);
  EXPECT_NE(line->find(R"("data":{"a":null,"b":true,"rows":[1]})"), std::string::npos);
  // Neither member was set above. An unset member leaves no trace, not even its name with a null.
  EXPECT_EQ(line->find("capture_id"), std::string::npos);
  EXPECT_EQ(line->find("known_default_version"), std::string::npos);
  // The checks above look at pieces of text; parsing shows that the whole line is well-formed
  // JSON.
  parse(*line);
}

// The masked entries are written straight into the line; the centre reads them as the JSON of
// each Summary, byte for byte.
TEST(ObservationLine, MaskedEntriesAsTheirJSON) {
  std::vector<mask::Summary> cases(8);
  cases[0].id = "m1";  // only what every entry has
  // The reference stays valid because the vector is never resized; cases 4 and 7 are copied from
  // it once it is filled.
  mask::Summary& all = cases[1];
  all.id = "m2";
  // Zero here, like the false values further down, is set on purpose: the two ways of writing must
  // agree on values that are set but zero, not just on missing ones.
  all.file = 0;
  all.line = 3;
  all.col = 14;
  all.row = 0;
  all.column = "pass\"word";
  all.pointer = "/a/0";
  all.key = "db_password";
  all.layer = mask::layerName;
  all.kind = "hash";
  all.recognized = true;
  all.algorithm = "bcrypt";
  all.params = {{"cost", int64_t{12}}, {"variant", "2b"}};
  all.confidence = "high";
  all.policyStatus = "ok";
  all.policyVersion = "2026-01";
  all.empty = false;
  all.lengthClass = "12-15";
  all.charClasses = 4;
  all.knownDefault = std::string("not_evaluated");
  all.sameAsUsername = false;
  all.inComment = true;
  // A line separator (U+2028) followed by a byte that is not UTF-8: one needs an escape, the other
  // a replacement.
  all.reuseGroup = "r-\xE2\x80\xA8\xFF";
  cases[2].id = "m3";
  cases[2].layer = mask::layerExtra;
  // A bool here, a string in case 1: knownDefault takes both forms and both have to be written
  // alike.
  cases[2].knownDefault = true;
  cases[2].empty = true;
  cases[2].sameAsUsername = true;
  cases[3].id = "m4";
  cases[3].layer = mask::layerUnset;  // written as the shape layer
  cases[3].file = 7;
  cases[3].charClasses = 0;
  cases[4] = all;
  cases[4].line = 0;  // zero positions are left out
  cases[4].col = 0;
  cases[4].knownDefault = false;
  cases[5].id = "m6";
  cases[5].row = -2;
  cases[5].params = {{"n", int64_t{-1}}};
  // Texts to escape everywhere, names of parameters among them, and texts long enough that
  // their escapes make them several times longer.
  cases[6].id = "m7";
  cases[6].params = {{"k\"ey\n", "v\x01\xE2\x80\xA8"}, {"min", std::numeric_limits<int64_t>::min()}};
  cases[6].knownDefault = std::string("\x02\\");
  cases[6].line = std::numeric_limits<int64_t>::max();
  cases[7] = all;
  cases[7].pointer = std::string(3000, '\x01');
  cases[7].key = std::string(2000, '"') + "\xFF";
  for (const auto& s : cases) {
    // One writer gets the entry field by field, the other gets the JSON value built from it. A
    // field added to one path and not to the other shows as a difference here, provided a case
    // sets it.
    jsonWriter direct, built;
    writeSummary(direct, s);
    built.value(mask::summaryJSON(s), false);
    EXPECT_EQ(direct.out, built.out);
  }
}

// Bad input is replaced byte by byte, not sequence by sequence: the cut character E2 82 gives two
// replacement characters, and so does FF FE. A NUL gives one. Control characters, quotes and a
// genuine U+FFFD come back unchanged after parsing.
TEST(ObservationLine, HostTextStaysValidJSON) {
  struct {
    std::string in, want;
  } cases[] = {
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"bad\xFF\xFEtail", "bad\xEF\xBF\xBD\xEF\xBF\xBDtail"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"quote\" back\\ nl\n tab\t \x01", "quote\" back\\ nl\n tab\t \x01"},
      {"\xEF\xBF\xBD kept \xE2\x82\xAC", "\xEF\xBF\xBD kept \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    auto o = started();
    o.errors = {c.in};
    // The same text goes in as an object key and as a value, and also as an array element and a
    // fixed member, since each place must escape it.
    o.data = bj::object{{c.in, c.in}};
    o.source.sourceRef = c.in;
    auto line = encodeObservation(o);
    ASSERT_TRUE(line);
    auto v = parse(*line);
    ASSERT_TRUE(v.is_object()) << *line;
    EXPECT_EQ(std::string_view(v.at("errors").at(0).as_string()), c.want);
    EXPECT_EQ(std::string_view(v.at("source").at("source_ref").as_string()), c.want);
    EXPECT_TRUE(v.at("data").as_object().contains(c.want));
    EXPECT_TRUE(base::validUTF8(*line));
    EXPECT_EQ(line->find('\0'), std::string::npos);
  }
}

// The escaped form one byte at a time, as JSON and the centre read it: the writer's runs of
// copied bytes must give exactly this.
std::string escapedByByte(std::string_view s, bool keepNul) {
  std::string out = "\"";
  // The loop head does not advance i: the single-byte branches reach the i++ at the end, while the
  // multi-byte branch steps by the decoded width and continues past it.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      // With keepNul the NUL survives as an escape of six bytes; without it the text gets the
      // three bytes of U+FFFD and the NUL is lost.
      out += keepNul ? "\\u0000" : "\xEF\xBF\xBD";
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      auto [r, width] = base::decodeRune(s, i);
      // The width tells a bad byte from a real U+FFFD. The real one is three bytes wide and is
      // copied as it stands; a bad byte is skipped alone, so decoding resumes at the very next
      // byte.
      if (r == 0xFFFD && width <= 1) {
        out += "\xEF\xBF\xBD";
        i++;
        continue;
      }
      // U+2028 and U+2029 are legal inside JSON strings but ended a line in older JavaScript
      // source, so they are escaped; other characters are copied.
      out += r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : std::string(s.substr(i, width));
      i += width;
      continue;
    }
    i++;
  }
  return out + "\"";
}

TEST(ObservationLine, TextsEscapedByteForByte) {
  std::string longPlain(40'000, 'a');
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text of more than eight bytes", R"("plain text of more than eight bytes")"},
      {"q\"b\\n\nr\rt\tend", R"("q\"b\\n\nr\rt\tend")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {std::string("12345678\0", 9), "\"12345678\xEF\xBF\xBD\""},
      {"euro \xE2\x82\xAC, e \xC3\xA9, emoji \xF0\x9F\x98\x80.",
       "\"euro \xE2\x82\xAC, e \xC3\xA9, emoji \xF0\x9F\x98\x80.\""},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", R"("ls\u2028ps\u2029")"},
      {"bad \xFF\xC0\xAF cut \xE2\x82", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"kept \xEF\xBF\xBD as it is", "\"kept \xEF\xBF\xBD as it is\""},
  };
  for (const auto& c : cases) {
    jsonWriter w;
    // The output already holds a byte, so text() is seen to append and not to start over.
    w.out = "[";
    w.text(c.in);
    EXPECT_EQ(w.out, "[" + c.want) << c.in;
    // Ties the reference to the hand-written answers before the long and random texts below rely
    // on it alone.
    EXPECT_EQ(w.out.substr(1), escapedByByte(c.in, false));
    // What a text will add to a line, counted ahead, is its longest written form.
    EXPECT_EQ(jsonTextBytes(c.in), escapedByByte(c.in, true).size()) << c.in;
  }
  // The revision book writes with keepNul because its keys hold a NUL after the item id. Replacing
  // it would change the key, and prefix lookups by item would miss it after a reload.
  jsonWriter books;
  books.keepNul = true;
  books.text(std::string("a\0b", 3));
  EXPECT_EQ(books.out, R"("a\u0000b")");

  // Texts longer than a piece of the writer, with escapes and characters of every width at and
  // around the pieces' edges, and random bytes of every kind.
  std::vector<std::string> texts;
  for (size_t edge : {16383, 16384, 16385, 32768}) {
    for (std::string_view put : {"\n", "\"", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xFF", "\xE2\x82"}) {
      // Shifts the start by up to three bytes, so a four-byte character crosses the edge at each
      // possible split. With edge 16384 and back 3 it covers bytes 16381 to 16384.
      for (size_t back = 0; back < 4; back++) {
        std::string t = longPlain;
        t.replace(edge - back, put.size(), put);
        texts.push_back(std::move(t));
      }
    }
  }
  // The fixed seed repeats the same texts on each run of a build, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::string alphabet = std::string("ab\"\\\n\t\x01\x7f", 8) + std::string(1, '\0');
  for (int n = 0; n < 400; n++) {
    std::string t;
    // Counts steps, not bytes: one step may add nine bytes. The first 390 texts take up to 64
    // steps, the last ten up to 40,000, enough to span several pieces.
    size_t len = std::uniform_int_distribution<size_t>(0, n < 390 ? 64 : 40'000)(rng);
    for (size_t k = 0; k < len; k++) {
      switch (rng() % 4) {
        case 0:
          t += alphabet[rng() % alphabet.size()];
          break;
        case 1:
          t += static_cast<char>(rng() % 256);
          break;
        case 2:
          // Starts anywhere in these 12 bytes and takes one to four of them, so it often begins
          // inside a character or cuts one short. The start never exceeds 11, which keeps substr
          // in range.
          t += std::string_view("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA9").substr(rng() % 12, 1 + rng() % 4);
          break;
        default:
          t += "plain-run";
      }
    }
    texts.push_back(std::move(t));
  }
  for (const auto& t : texts) {
    for (bool keepNul : {false, true}) {
      jsonWriter w;
      w.keepNul = keepNul;
      w.text(t);
      ASSERT_EQ(w.out, escapedByByte(t, keepNul));
    }
    // The count assumes the longer form of a NUL whatever the writer's mode. Eight plain bytes and
    // a NUL count as 2 + 8 + 6 = 16, though without keepNul just 13 are written.
    ASSERT_EQ(jsonTextBytes(t), escapedByByte(t, true).size());
  }
}

// The first name takes no comma and the later ones do. An empty name is legal, and a quote inside
// a name is escaped as in any text.
TEST(ObservationLine, MemberNamesOfEveryForm) {
  jsonWriter w;
  w.open('{');
  w.key("plain");
  w.integer(1);
  w.key("");
  w.integer(2);
  w.key("quo\"te");
  w.integer(3);
  w.key(std::string(60, 'k'));
  w.integer(4);
  w.close('}');
  EXPECT_EQ(w.out, R"({"plain":1,"":2,"quo\"te":3,")" + std::string(60, 'k') + R"(":4})");
}

// Whole doubles lose their fraction, very large and very small ones take an exponent without
// padding zeros, and the largest uint64 must not pass through a signed or floating type, which
// would change it.
TEST(ObservationLine, NumbersAsGoWritesThem) {
  struct {
    bj::value v;
    std::string want;
  } cases[] = {{bj::value(0.0), "0"},
               {bj::value(1.0), "1"},
               {bj::value(1.5), "1.5"},
               {bj::value(1e21), "1e+21"},
               {bj::value(1e-7), "1e-7"},
               {bj::value(int64_t(-3)), "-3"},
               {bj::value(uint64_t(18446744073709551615ull)), "18446744073709551615"},
               {bj::value(123456789.0), "123456789"}};
  for (const auto& c : cases) EXPECT_EQ(numberText(c.v), c.want);
  auto o = started();
  // JSON has no infinity: the whole encoding fails instead of writing a null or an invalid token.
  o.data = bj::object{{"x", std::numeric_limits<double>::infinity()}};
  EXPECT_FALSE(encodeObservation(o));
}

TEST(ObservationIds, UUIDAndTimes) {
  // The fixed 4 is the version digit of a random UUID, and [89ab] its variant bits.
  static const RE2 shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    auto u = newUUID();
    EXPECT_TRUE(RE2::FullMatch(u, shape)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
  // A forked child draws bytes of its own: its next identifier is not the parent's next one.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
  // buffers copied from the parent.
  if (pid == 0) {
    std::string u = newUUID();
    ::_exit(::write(fds[1], u.data(), u.size()) == ssize_t(u.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // Drawn after the fork, so parent and child both start from the same inherited state; a
  // generator that buffers random bytes across a fork would give equal identifiers. The parent's
  // write end is closed by now, so a child that dies early ends the read instead of blocking it.
  std::string parent = newUUID(), child(36, ' ');
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), 36);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_NE(child, parent);
  // The edges of the calendar arithmetic: a second before the epoch must round down to 1969, 2000
  // has a 29 February, and 2100 has none, so one second after 28 February 23:59:59 is 1 March.
  struct {
    int64_t sec;
    const char* want;
  } times[] = {{1'772'352'309, "2026-03-01T08:05:09Z"},
               {0, "1970-01-01T00:00:00Z"},
               {-1, "1969-12-31T23:59:59Z"},
               {951'825'600, "2000-02-29T12:00:00Z"},
               {4'107'542'399, "2100-02-28T23:59:59Z"},
               {4'107'542'400, "2100-03-01T00:00:00Z"},
               {-2'208'988'800, "1900-01-01T00:00:00Z"}};
  for (const auto& c : times) EXPECT_EQ(tsOf(base::fromUnix(c.sec, 5)), c.want) << c.sec;
  // The fraction is cut, not rounded: one nanosecond short of :10 is still :09.
  Time t = base::fromUnix(1'772'352'309, 999'999'999);
  EXPECT_EQ(tsOf(t), "2026-03-01T08:05:09Z");
  base::fakeClock clock(t);
  EXPECT_EQ(nowTS(clock), "2026-03-01T08:05:09Z");
}

// A row of the table below: status to warnings go into the record or into seal(), outcome to
// complete are what seal() must derive.
struct sealCase {
  const char* name;
  std::string status, reason;
  std::optional<bj::value> data;
  std::vector<limitV2> limits;
  std::vector<std::string> errors, warnings;
  std::string outcome, reader;
  std::vector<std::string> limitKinds;
  bool complete;
};

TEST(Seal, ReadOutcomeReaderLimitsAndCoverage) {
  bj::object timedOut{{"timed_out", true}};
  bj::object truncated{{"truncated", true}, {"rows", bj::array{1}}};
  // Status, reason and data are weighed together. A limit passed in by the sensor replaces the one
  // implied by the reason, so "sensor limit wins" yields rows and no quota. Error texts and mask
  // warnings degrade the reader but leave coverage complete. A source that is missing or denied
  // leaves the reader ok, while an unreadable one marks it failed.
  sealCase cases[] = {
      {"bare", "ok", "", std::nullopt, {}, {}, {}, "empty", "ok", {}, true},
      {"quota", "error", "quota_exceeded", std::nullopt, {}, {}, {}, "limited", "degraded", {"quota"}, false},
      {"permission",
       "error",
       "permission_boundary",
       std::nullopt,
       {},
       {},
       {},
       "limited",
       "degraded",
       {"permission"},
       false},
      {"timeout reason", "error", "timeout", std::nullopt, {}, {}, {}, "timeout", "failed", {"time"}, false},
      {"timed_out data", "error", "", bj::value(timedOut), {}, {}, {}, "timeout", "failed", {"time"}, false},
      {"truncated", "ok", "", bj::value(truncated), {}, {}, {}, "value", "degraded", {"quota"}, false},
      {"sensor limit wins",
       "ok",
       "quota_exceeded",
       std::nullopt,
       {{"rows", 10, 20}},
       {},
       {},
       "empty",
       "degraded",
       {"rows"},
       false},
      {"error text", "ok", "", std::nullopt, {}, {"boom"}, {}, "empty", "degraded", {}, true},
      {"mask warning", "ok", "", std::nullopt, {}, {}, {"placeholder_collision"}, "empty", "degraded", {}, true},
      {"not found", "error", "not_found", std::nullopt, {}, {}, {}, "not_found", "ok", {}, false},
      {"denied", "error", "access_denied", std::nullopt, {}, {}, {}, "denied", "ok", {}, false},
      {"plain error", "error", "source_unreadable", std::nullopt, {}, {}, {}, "error", "failed", {}, false},
      {"unsupported platform",
       "unsupported",
       "unsupported_platform",
       std::nullopt,
       {},
       {},
       {},
       "unsupported",
       "ok",
       {},
       false},
      {"unsupported other",
       "unsupported",
       "capability_missing",
       std::nullopt,
       {},
       {},
       {},
       "unsupported",
       "failed",
       {},
       false},
      {"partial", "partial", "", std::nullopt, {}, {}, {}, "partial", "degraded", {}, false},
      {"denied status", "denied", "", std::nullopt, {}, {}, {}, "denied", "ok", {}, false},
      {"deferred", "deferred", "", std::nullopt, {}, {}, {}, "deferred", "ok", {}, false},
  };
  for (const auto& c : cases) {
    auto o = started();
    o.status = c.status;
    o.reasonCode = c.reason;
    o.data = c.data;
    o.errors = c.errors;
    o.maskWarning = c.warnings;
    seal(o, c.limits, std::nullopt, 0s, Time(), nullptr);
    // ASSERT, because both optionals are dereferenced below.
    ASSERT_TRUE(o.read && o.coverage) << c.name;
    EXPECT_EQ(o.read->outcome, c.outcome) << c.name;
    EXPECT_EQ(o.read->reader, c.reader) << c.name;
    std::vector<std::string> kinds;
    for (const auto& l : o.read->limits) kinds.push_back(l.kind);
    EXPECT_EQ(kinds, c.limitKinds) << c.name;
    EXPECT_EQ(o.coverage->complete, c.complete) << c.name;
  }
}

TEST(Seal, DurationWaitAndSensorCoverage) {
  Time t0 = base::fromUnix(1'800'000'000);
  auto o = started();
  // Durations are cut to whole milliseconds: 999 microseconds give 0, and 2,345,999 below give
  // 2345. The wait is reported on its own and not added to the duration.
  seal(o, {}, t0, 1500ms, t0 + 999us, nullptr);
  EXPECT_EQ(o.read->durationMs, 0);
  EXPECT_EQ(o.read->waitedMs, 1500);
  auto p = started();
  seal(p, {}, t0, 0s, t0 + 2'345'999us, nullptr);
  EXPECT_EQ(p.read->durationMs, 2345);
  EXPECT_EQ(p.read->waitedMs, 0);
  auto q = started();
  // Coverage set before sealing is kept: an ok status would otherwise derive complete as true.
  q.coverage = coverageV2{false, std::nullopt, std::nullopt, ""};
  seal(q, {}, std::nullopt, 0s, t0, nullptr);
  EXPECT_EQ(q.coverage->complete, false);
  EXPECT_NE(encodeObservation(q)->find(R"("coverage":{"complete":false})"), std::string::npos);
}

TEST(Seal, FailuresInARowPerItem) {
  // One book shared by the runs below, since the count has to outlive each record. Item a fails
  // twice, b once, then a again: b does not break a's run, which reaches 3.
  readHealth h;
  auto run = [&](const std::string& status, const std::string& item) {
    auto o = started();
    o.planItem = item;
    o.status = status;
    o.reasonCode = status == "error" ? "source_unreadable" : "";
    seal(o, {}, std::nullopt, 0s, Time(), &h);
    return o;
  };
  EXPECT_EQ(run("error", "a").read->failures, 1);
  EXPECT_EQ(run("error", "a").read->failures, 2);
  EXPECT_EQ(run("error", "b").read->failures, 1);
  auto third = run("error", "a");
  EXPECT_EQ(third.read->failures, 3);
  EXPECT_NE(encodeObservation(third)->find(R"("failures":3)"), std::string::npos);
  // Two items are failing and the longest run is 3. The success of a then removes its entry,
  // leaving b alone with a run of 1.
  EXPECT_EQ(h.failing(), std::make_pair(int64_t(2), int64_t(3)));
  auto good = run("ok", "a");
  EXPECT_EQ(good.read->failures, 0);
  EXPECT_EQ(encodeObservation(good)->find("failures"), std::string::npos);
  EXPECT_EQ(h.failing(), std::make_pair(int64_t(1), int64_t(1)));
  // Observations that belong to no plan item are not counted.
  run("error", "");
  EXPECT_EQ(h.failing().first, 1);
}

TEST(ReadHealth, EmptiedPastItsBound) {
  readHealth h;
  // Fills the book exactly to its bound. A new key is still accepted at that size, which makes
  // 20,001; the next failure finds the book over the bound and clears it, so k1 restarts at 1
  // instead of reaching 3.
  for (size_t i = 0; i < kReadHealthKeys; i++) h.note("k" + std::to_string(i), true);
  EXPECT_EQ(h.note("k1", true), 2);  // 20,000 keys are kept
  EXPECT_EQ(h.note("extra", true), 1);
  EXPECT_EQ(h.failing(), std::make_pair(int64_t(kReadHealthKeys + 1), int64_t(2)));
  // Past 20,000 keys the next failure starts an empty book.
  EXPECT_EQ(h.note("k1", true), 1);
  EXPECT_EQ(h.failing(), std::make_pair(int64_t(1), int64_t(1)));
}

// An explicit presence flag decides before the contents: present:true makes empty rows a value,
// and present:false outweighs exists:true. A bare count of 0 is empty, but a 0 inside a result
// list or two objects down counts as a value.
TEST(ReadOutcome, ResultKeysPresenceAndDepth) {
  struct {
    const char* data;
    const char* want;
  } cases[] = {
      {R"({"rows":[]})", "empty"},
      {R"({"rows":[],"present":true})", "value"},
      {R"({"rows":[{}]})", "value"},
      {R"({"events":{}, "values":[]})", "empty"},
      {R"({"matches":{"a":0}})", "value"},
      {R"({"exists":false})", "empty"},
      {R"({"exists":true,"count":0})", "value"},
      {R"({"present":false,"exists":true})", "empty"},
      {R"({"count":0})", "empty"},
      {R"({"count":1})", "value"},
      {R"({"a":{"b":{}}})", "empty"},
      {R"({"a":{"b":{"c":1}}})", "value"},
      {R"({"a":{"b":{"c":0}}})", "value"},
      {R"({"a":"","b":false,"c":null,"d":[]})", "empty"},
      {R"([])", "empty"},
      {R"([0])", "value"},
      {R"("")", "empty"},
      {R"(0)", "empty"},
  };
  for (const auto& c : cases) {
    auto o = started();
    o.data = parse(c.data);
    EXPECT_EQ(readOutcome(o), c.want) << c.data;
  }
  auto o = started();
  // The reason code comes before the data: one row is present, yet the outcome is not_found.
  o.reasonCode = "not_found";
  o.data = parse(R"({"rows":[1]})");
  EXPECT_EQ(readOutcome(o), "not_found");
  auto f = started();
  // Files count without any data: an unchanged file was still found, so it is a value, while a
  // record whose one file is not_found is empty.
  f.files.push_back(observedFile{.path = "x", .status = "unchanged"});
  EXPECT_EQ(readOutcome(f), "value");
  f.files[0].status = "not_found";
  EXPECT_EQ(readOutcome(f), "empty");
}

}  // namespace
}  // namespace halvarine::agent
