/*
 * Checks the log formats from source text to finished record: which field each directive names,
 * what Parse makes of a line, and which format Guess picks for samples. Most tests are tables of
 * cases that go through compiled() and then compare whole records by way of asMap, so a field too
 * many fails as surely as one missing. The expected values therefore also record which raw fields
 * disappear once they have been normalised. No state passes between tests; each compiles the
 * formats it needs.
 */
#include "internal/accesslog/accesslog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace halvarine::accesslog {
namespace {

// Guess returns the source text of the format it picks, and the tests compare it with these two,
// so they must match the usual formats character for character. The combined format is the common
// one with two quoted fields added.
const char* const kCombined = "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"";
const char* const kCommon = "%h %l %u %t \"%r\" %>s %b";

using fieldMap = std::map<std::string, std::string>;

// Record's map has a transparent comparison and is therefore another type than fieldMap; copying
// the entries makes the two comparable.
fieldMap asMap(const Record& r) { return {r.values.begin(), r.values.end()}; }

// Uses EXPECT because the ASSERT macros return without a value, which a function giving back a
// Format cannot do. A source that fails to compile marks the test failed and yields an empty
// Format.
Format compiled(std::string_view kind, std::string_view source, int tomcat = 0) {
  auto f = Compile(kind, source, tomcat);
  EXPECT_TRUE(f) << source << ": " << (f ? "" : f.error().text());
  return f ? std::move(*f) : Format{};
}

// The kind is written "Apache " on purpose: capitals and outer blanks must not matter, and Kind
// holds the plain form.
TEST(Compile, CombinedFieldsAndTheExampleLine) {
  Format f = compiled("Apache ", kCombined);
  EXPECT_EQ(f.Kind, "apache");
  std::vector<std::string> names;
  // The suffixes put the flags into the compared text. The time field has no "/b" although its
  // brackets appear in the line: they come from %t itself, not from the source around it.
  for (const Field& x : f.Fields) names.push_back(x.Name + (x.Quote ? "/q" : "") + (x.Brack ? "/b" : ""));
  EXPECT_EQ(names,
            (std::vector<std::string>{"source.address", "raw:ident", "user.name", "@timestamp", "http.request.line/q",
                                      "http.response.status_code", "http.response.body.bytes",
                                      "http.request.referrer/q", "user_agent.original/q"}));
  auto r = f.Parse(
      "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /a%20b?x=1 HTTP/1.1\" 200 - \"http://x/\" \"curl/8\"");
  ASSERT_TRUE(r);
  // The request line is replaced by its method, target and version. The path is decoded ("/a%20b"
  // becomes "/a b") while url.original keeps the bytes sent. The identity and the byte count are
  // "-" in the line and so are absent here.
  EXPECT_EQ(asMap(*r), (fieldMap{{"source.address", "127.0.0.1"},
                                 {"source.ip", "127.0.0.1"},
                                 {"user.name", "frank"},
                                 {"@timestamp", "2000-10-10T13:55:36-07:00"},
                                 {"http.request.method", "GET"},
                                 {"url.original", "/a%20b?x=1"},
                                 {"url.path", "/a b"},
                                 {"url.query", "x=1"},
                                 {"http.version", "1.1"},
                                 {"http.response.status_code", "200"},
                                 {"http.request.referrer", "http://x/"},
                                 {"user_agent.original", "curl/8"}}));
  EXPECT_EQ(r->Status(), 200);
}

// Directive naming in each language: one field list per source.
TEST(Compile, Naming) {
  struct tc {
    const char* kind;
    const char* source;
    std::vector<std::string> names;
  };
  // Header names count by letter case: Referer has a field of its own, referer stays raw. A
  // directive the language does not know keeps its spelling after "raw:", as "raw:remote}p" shows.
  // The second source has five items but four names, because the one with the status condition
  // makes no field. In IIS names, characters such as "-" and "(" turn into underscores.
  const tc cases[] = {
      {"apache",
       "%% %{X-Real-IP}i %{remote}p %{referer}i %{Referer}i",
       {"raw:X-Real-IP", "raw:remote}p", "raw:referer", "http.request.referrer"}},
      {"apache",
       "%<s %>{X}o %X %<{Referer}i %400,501{User-agent}i",
       {"http.response.status_code", "raw:>{X}o", "raw:X", "http.request.referrer"}},
      {"apache", "%D %T", {"event.duration_us", "event.duration_s"}},
      {"tomcat", "%D", {"event.duration_ms"}},
      {"nginx",
       "'$remote_addr ${status} $http_x_real_ip'",
       {"source.address", "http.response.status_code", "raw:http_x_real_ip"}},
      {"iis",
       "#Fields: date time c-ip cs(X-Custom) sc-win32-status",
       {"raw:date", "raw:time", "source.address", "raw:cs_X_Custom", "raw:sc_win32_status"}},
  };
  for (const tc& c : cases) {
    Format f = compiled(c.kind, c.source);
    std::vector<std::string> names;
    for (const Field& x : f.Fields) names.push_back(x.Name);
    EXPECT_EQ(names, c.names) << c.source;
  }
  // A percent sign of a status condition stays literal text; "%%" matches one percent sign.
  Format pct = compiled("apache", "%h 100%% %400,501{User-agent}i");
  EXPECT_TRUE(pct.Parse("h 100% %400,501{User-agent}i"));
  EXPECT_FALSE(pct.Parse("h 100%% %400,501{User-agent}i"));
  // Quotes around a whole nginx source belong to the configuration syntax; with or without them
  // the expression must be the same.
  EXPECT_EQ(compiled("nginx", "'$remote_addr $status'").pattern(), compiled("nginx", "$remote_addr $status").pattern());
  // The "#Fields:" prefix of an IIS header line is accepted but not kept in Source.
  EXPECT_EQ(compiled("iis", "#Fields: date time").Source, "date time");
}

// Only an unknown kind is refused here, and the message shows it trimmed and in lower case. Odd
// sources of a known kind still compile.
TEST(Compile, Refusals) {
  auto k = Compile(" SQUID ", "%h");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), "accesslog: kind \"squid\" unknown");
  // A brace left open makes no directive; the text stays literal and compiles.
  EXPECT_TRUE(Compile("apache", "%{Referer"));
  // As part of an expression, four open parentheses would not compile, so success shows that
  // source text is escaped first.
  EXPECT_TRUE(Compile("iis", "(((("));
}

// Durations to nanoseconds, by kind and Tomcat version.
TEST(Parse, Durations) {
  struct tc {
    const char* kind;
    const char* source;
    int tomcat;
    const char* line;
    fieldMap want;
  };
  // The same 250 is 250,000 ns when read as microseconds (Apache, Tomcat 10) and 250,000,000 ns as
  // milliseconds (Tomcat 9 or unknown); nginx writes seconds, so 0.004 gives 4,000,000. When a
  // format has two durations, %D fills event.duration and %T keeps its own field. A text that
  // gives no usable number, such as "nan" or "1e300", leaves the field out, but the line still
  // parses.
  const tc cases[] = {
      {"apache", "%D", 0, "250", {{"event.duration", "250000"}}},
      {"tomcat", "%D", 0, "250", {{"event.duration", "250000000"}}},
      {"tomcat", "%D", 9, "250", {{"event.duration", "250000000"}}},
      {"tomcat", "%D", 10, "250", {{"event.duration", "250000"}}},
      {"nginx", "$request_time", 0, "0.004", {{"event.duration", "4000000"}}},
      {"iis", "time-taken", 0, "15", {{"event.duration", "15000000"}}},
      {"apache", "%D %T", 0, "250 1", {{"event.duration", "250000"}, {"event.duration_s", "1"}}},
      {"apache", "%D", 0, "abc", {}},
      {"apache", "%D", 0, "1e300", {}},
      {"apache", "%D", 0, "nan", {}},
  };
  for (const tc& c : cases) {
    auto r = compiled(c.kind, c.source, c.tomcat).Parse(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(asMap(*r), c.want) << c.kind << " " << c.line;
  }
}

TEST(Parse, TimesAndAddresses) {
  struct tc {
    const char* kind;
    const char* source;
    const char* line;
    fieldMap want;
  };
  // IIS splits the time over two fields: together they make a UTC timestamp, a date alone is
  // dropped and a time alone stays raw. An impossible time, hour 25 or 31 February, is kept as
  // raw:timestamp, not lost. source.ip appears only when the address is a full IP address, so
  // "1.2.3" and "web01" give source.address alone. Fractions of a second are cut off, month names
  // match in any case, and the first entry of a forwarded list is the client. Of %v and the Host
  // header, the one named first wins.
  const tc cases[] = {
      {"iis",
       "date time c-ip",
       "2024-05-01 12:00:00 10.0.0.1",
       {{"@timestamp", "2024-05-01T12:00:00Z"}, {"source.address", "10.0.0.1"}, {"source.ip", "10.0.0.1"}}},
      {"iis", "date time", "2024-05-01 25:00:00", {{"raw:timestamp", "2024-05-01 25:00:00"}}},
      {"iis", "date c-ip", "2024-05-01 web01", {{"source.address", "web01"}}},
      {"iis", "time c-ip", "12:00:00 ::1", {{"raw:time", "12:00:00"}, {"source.address", "::1"}, {"source.ip", "::1"}}},
      {"nginx", "$time_iso8601", "2024-05-01T12:00:00.123+02:00", {{"@timestamp", "2024-05-01T12:00:00+02:00"}}},
      {"nginx", "[$time_local]", "[01/may/2024:12:00:00 +0000]", {{"@timestamp", "2024-05-01T12:00:00Z"}}},
      {"apache", "%t", "[31/Feb/2024:12:00:00 +0000]", {{"raw:timestamp", "31/Feb/2024:12:00:00 +0000"}}},
      {"nginx", "\"$http_x_forwarded_for\"", "\"203.0.113.9, 10.0.0.1\"", {{"client.address", "203.0.113.9"}}},
      {"apache", "%v %{Host}i", "a.example b.example", {{"destination.domain", "a.example"}}},
      {"apache", "%h", "1.2.3", {{"source.address", "1.2.3"}}},
  };
  for (const tc& c : cases) {
    auto r = compiled(c.kind, c.source).Parse(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(asMap(*r), c.want) << c.line;
  }
}

// Request targets as RFC 3986 references, and texts that are none.
TEST(Parse, RequestTargets) {
  struct tc {
    const char* target;
    const char* path;
    const char* query;  // nullptr: absent
  };
  const tc cases[] = {
      {"//host/x", "/x", nullptr},
      {"/a#b", "/a", nullptr},
      {"proxy:443", "", nullptr},
      {"10.0.0.1:443", "10.0.0.1:443", nullptr},
      {"http://h:8080/p/q%2Fr?k=v&z", "/p/q/r", "k=v&z"},
      {"/x?", "/x", nullptr},
      {"/bad%zz?q=1", "/bad%zz", "q=1"},
      {"*", "*", nullptr},
      {"/", "/", nullptr},
  };
  Format f = compiled("apache", "\"%r\"");
  for (const tc& c : cases) {
    auto r = f.Parse(std::string("\"GET ") + c.target + " HTTP/2.0\"");
    ASSERT_TRUE(r) << c.target;
    // Whatever becomes of the path, the target as sent is kept unchanged.
    EXPECT_EQ(r->get("url.original"), c.target);
    EXPECT_EQ(r->get("url.path"), c.path) << c.target;
    EXPECT_EQ(r->has("url.query"), c.query != nullptr) << c.target;
    if (c.query) {
      EXPECT_EQ(r->get("url.query"), c.query);
    }
    EXPECT_EQ(r->get("http.version"), "2.0");
    // Once split into its parts, the request line itself must be gone from the record.
    EXPECT_FALSE(r->has("http.request.line"));
  }
  // A path and query given apart make the original; an original alone gives both.
  auto pq = compiled("apache", "%U %q").Parse("/p ?a=1");
  ASSERT_TRUE(pq);
  EXPECT_EQ(pq->get("url.original"), "/p??a=1");
  auto o = compiled("nginx", "$request_uri $server_protocol").Parse("/p?a=1 HTTP/1.0");
  ASSERT_TRUE(o);
  EXPECT_EQ(asMap(*o),
            (fieldMap{{"url.original", "/p?a=1"}, {"url.path", "/p"}, {"url.query", "a=1"}, {"http.version", "1.0"}}));
}

TEST(Parse, LineEndsQuotesAndBytes) {
  Format f = compiled("apache", kCombined);
  const std::string base =
      "1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] \"GET /x HTTP/1.1\" 404 12 \"-\" \"a \\\"b\\\" c\"";
  // Blanks and carriage returns at the end of a line are ignored, as lines cut from files with
  // other line ends carry them.
  auto r = f.Parse(base + "  \r\r");
  ASSERT_TRUE(r);
  // An escaped quote does not end a quoted field, and its backslash stays in the captured text.
  EXPECT_EQ(r->get("user_agent.original"), "a \\\"b\\\" c");
  EXPECT_FALSE(r->has("http.request.referrer"));
  // Further text is refused because this format is not loose.
  EXPECT_FALSE(f.Parse(base + " extra"));
  // A Latin-1 byte in a quoted field: matched as U+FFFD, captured as the line's own byte.
  auto latin =
      f.Parse("1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] \"GET /caf\xE9 HTTP/1.1\" 200 1 \"-\" \"Mozilla \xE9\xFF\"");
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->get("url.path"), "/caf\xE9");
  EXPECT_EQ(latin->get("user_agent.original"), "Mozilla \xE9\xFF");
}

TEST(Record, Status) {
  struct tc {
    const char* value;  // nullptr: absent
    int want;
  };
  // The whole text must be a number that fits an int: "12x" and "99999999999" give 0. A sign is
  // accepted, and there is no check for the range of real status codes, so 99 and -5 come back as
  // they are.
  const tc cases[] = {{"404", 404}, {"abc", 0},   {"99", 99},         {"-5", -5}, {"+7", 7},
                      {"", 0},      {nullptr, 0}, {"99999999999", 0}, {"12x", 0}};
  for (const tc& c : cases) {
    Record r;
    if (c.value) r.values["http.response.status_code"] = c.value;
    EXPECT_EQ(r.Status(), c.want) << (c.value ? c.value : "absent");
  }
}

TEST(Guess, PicksTheKindsFormats) {
  const std::string common = "10.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 2326";
  const std::string combined = common + " \"-\" \"curl/8.0\"";
  struct tc {
    const char* kind;
    std::vector<std::string> samples;
    const char* source;  // nullptr: fails
    bool loose;
  };
  // Two more fields after a common line fit none of the strict formats, so that case is won in the
  // second round, by a loosened copy. No samples at all fail with the same error as samples that
  // nothing matches. The last case needs the virtual host and port in front, which the plain
  // combined format does not cover.
  const tc cases[] = {
      {"apache", {common}, kCommon, false},
      {"apache", {combined}, kCombined, false},
      {"apache", {common + " 17 x"}, kCommon, true},
      {"apache", {"no access line"}, nullptr, false},
      {"apache", {}, nullptr, false},
      {"nginx",
       {combined},
       "$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent \"$http_referer\" "
       "\"$http_user_agent\"",
       false},
      {"apache",
       {"vh.example:443 " + combined.substr(0, combined.size())},
       "%v:%p %h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\"",
       false},
  };
  for (const tc& c : cases) {
    auto g = Guess(c.kind, c.samples, {});
    if (!c.source) {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().text(), "accesslog: no candidate format matches the samples");
      continue;
    }
    ASSERT_TRUE(g) << c.kind << " " << (c.samples.empty() ? "" : c.samples[0]);
    EXPECT_EQ(g->Source, c.source);
    EXPECT_EQ(g->Loose, c.loose);
  }
  // An extra candidate is tried after the usual ones; a later one wins only with more samples.
  auto e = Guess("apache", {"GET 200", "POST 500"}, {"%m %s", "%m %>s"});
  ASSERT_TRUE(e);
  // Both extras parse both samples, a tie at two, so the earlier one is returned.
  EXPECT_EQ(e->Source, "%m %s");
  auto loose = loosen(compiled("apache", kCommon));
  ASSERT_TRUE(loose);
  EXPECT_TRUE(loose->Loose);
  // The common format has seven directives; the text that a loosened copy lets through at the end
  // gets no field.
  EXPECT_EQ(loose->Fields.size(), 7u);
}

TEST(Compile, TomcatMajorOfPath) {
  struct tc {
    const char* path;
    int want;
  };
  // Both kinds of slash separate components, and the version may follow "tomcat" directly, after a
  // blank or after a dash. Where two components name a version, 8 and then 11, the later one
  // counts; a path without one gives 0.
  const tc cases[] = {{"C:\\Program Files\\Apache Software Foundation\\Tomcat 9.0\\logs\\a.txt", 9},
                      {"/var/log/tomcat10/localhost_access_log.txt", 10},
                      {"D:\\apache-tomcat-10.1.20\\logs\\x.txt", 10},
                      {"D:\\tomcat8\\apache-tomcat-11.0.1\\logs\\x.txt", 11},
                      {"D:\\Apps\\logs\\x.txt", 0}};
  for (const tc& c : cases) EXPECT_EQ(tomcatMajorOf(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace halvarine::accesslog
