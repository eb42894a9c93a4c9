// The access-log format languages of Apache and Tomcat (percent directives), nginx (the variables
// of a log_format) and IIS (the field list of a W3C extended log) compiled into line matchers. A
// `Format` parses one line into a `Record` of dotted field names ("source.address", "url.path",
// ...) and normalises request lines, times, durations and addresses on the way; `Guess` picks a
// format for lines whose format is not configured. The module knows nothing of the agent: it
// takes texts and gives formats and records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace re2 {
class RE2;
}

namespace halvarine::accesslog {

struct Field {
  std::string Name;    // the record field that receives the captured text
  bool Quote = false;  // the directive stands between double quotes in the source
  bool Brack = false;  // ... between square brackets
};

// One parsed line: field name to text. A field whose captured text is "-" is absent.
struct Record {
  std::map<std::string, std::string, std::less<>> values;

  // "http.response.status_code" as a signed decimal integer; 0 when absent or not such a number.
  int Status() const;
  // The field's text; "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return values.find(name) != values.end(); }
};

// A compiled format. Never changed once made (loosening makes a copy), so one Format serves any
// number of threads at once.
class Format {
 public:
  std::string Kind;  // "apache", "tomcat", "nginx" or "iis"
  std::string Source;
  std::vector<Field> Fields;  // one per capture group, in the order of the source's directives
  bool Loose = false;         // lines may carry further fields after the last known one

  // The record of a line, or none when the whole line does not match. Each byte that is not
  // valid UTF-8 is matched as U+FFFD; the texts captured are the line's own bytes.
  std::optional<Record> Parse(std::string_view line) const;

  // The expression's text (tests and diagnostics).
  const std::string& pattern() const;

 private:
  friend base::Result<Format> compileWith(std::string kind, std::string source, std::vector<Field> fields,
                                          const std::string& expr);
  friend std::optional<Format> loosen(const Format& f);
  void normalize(Record& r) const;
  std::shared_ptr<const re2::RE2> re_;
};

// kind: "apache", "tomcat", "nginx" or "iis" in any case. tomcatMajor: the Tomcat major version
// the log's path names (tomcatMajorOf), 0 when unknown; from 10 on Tomcat writes %D in
// microseconds, before in milliseconds.
base::Result<Format> Compile(std::string_view kind, std::string_view source, int tomcatMajor = 0);
// The first format among the kind's usual ones and extras that parses the most samples, else the
// same over their loosened copies.
base::Result<Format> Guess(std::string_view kind, const std::vector<std::string>& samples,
                           const std::vector<std::string>& extras, int tomcatMajor = 0);
// The Tomcat major version that a component of a path names ("Tomcat 9.0", "tomcat10",
// "apache-tomcat-10.1.20"), the one nearest the file when several do; 0 when none does.
int tomcatMajorOf(std::string_view path);

// Matches re against a line read with each byte that is not valid UTF-8 as U+FFFD, anchored at
// both ends or anywhere; groups, when given, receive each group's text as the line's own bytes
// (nullopt for a group that took no part). Formats match so, and so do the log readers' own
// expressions, so that one Latin-1 byte does not leave a line unmatched.
bool matchLine(const re2::RE2& re, std::string_view line, bool whole,
               std::vector<std::optional<std::string_view>>* groups);

// Steps of Compile and Guess, named for their tests.
base::Result<Format> compilePercent(std::string_view kind, std::string_view source, int tomcatMajor);
base::Result<Format> compileNginx(std::string_view source);
base::Result<Format> compileIIS(std::string_view source);
std::optional<Format> loosen(const Format& f);
// The first format of the highest count of samples parsed, with that count; none without formats.
std::optional<std::pair<const Format*, int>> pickBest(const std::vector<Format>& formats,
                                                      const std::vector<std::string>& samples);

}  // namespace halvarine::accesslog
