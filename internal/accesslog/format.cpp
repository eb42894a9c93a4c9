/*
 * Turns the description of a log format, written in percent, nginx or IIS syntax, into an anchored
 * RE2 expression and a parallel list of fields. Compile trims the source and picks the compiler
 * for its language, which builds expression and list side by side, and compileWith joins the two
 * into a Format. The rule they share is that Fields[i] belongs to capture group i + 1, so literal
 * text is escaped and helper groups do not capture. The expressions also end in the same
 * white-space tail, which loosen cuts off to admit extra columns.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/accesslog/accesslog.h"
#include "internal/base/text.h"

namespace halvarine::accesslog {

namespace {

using fieldTable = std::unordered_map<std::string_view, std::string_view>;

// Keys as the server's documentation writes them, less the leading "%".
const fieldTable& percentFields() {
  // Keys are case sensitive, and the > of >s is part of its key. The raw: prefix marks a field
  // that keeps a name of its own instead of a common one.
  static const fieldTable t = {
      {"h", "source.address"},
      {"a", "source.ip"},
      {"A", "destination.ip"},
      {"l", "raw:ident"},
      {"u", "user.name"},
      {"t", "@timestamp"},
      {"r", "http.request.line"},
      {"s", "http.response.status_code"},
      {">s", "http.response.status_code"},
      {"b", "http.response.body.bytes"},
      {"B", "http.response.body.bytes"},
      {"O", "http.response.bytes"},
      {"I", "http.request.bytes"},
      {"D", "event.duration_us"},
      {"T", "event.duration_s"},
      {"v", "destination.domain"},
      {"V", "destination.domain"},
      {"p", "destination.port"},
      {"m", "http.request.method"},
      {"U", "url.path"},
      {"q", "url.query"},
      {"H", "http.version"},
      {"k", "raw:keepalive"},
      {"P", "process.pid"},
      {"L", "raw:log_id"},
      {"f", "file.path"},
      {"R", "raw:handler"},
      {"{Referer}i", "http.request.referrer"},
      {"{User-Agent}i", "user_agent.original"},
      {"{Host}i", "destination.domain"},
      {"{X-Forwarded-For}i", "client.address"},
      {"{Content-Type}o", "http.response.mime_type"},
      {"{Content-Length}o", "http.response.body.bytes"},
      {"{X-Request-ID}i", "http.request.id"},
  };
  return t;
}

const fieldTable& nginxFields() {
  static const fieldTable t = {
      {"remote_addr", "source.address"},
      {"remote_user", "user.name"},
      {"time_local", "@timestamp"},
      {"time_iso8601", "@timestamp"},
      {"request", "http.request.line"},
      {"status", "http.response.status_code"},
      {"body_bytes_sent", "http.response.body.bytes"},
      {"bytes_sent", "http.response.bytes"},
      {"http_referer", "http.request.referrer"},
      {"http_user_agent", "user_agent.original"},
      {"request_time", "event.duration_s"},
      {"upstream_response_time", "raw:upstream_response_time"},
      {"host", "destination.domain"},
      {"server_name", "destination.domain"},
      {"server_port", "destination.port"},
      {"request_length", "http.request.bytes"},
      {"request_method", "http.request.method"},
      {"uri", "url.path"},
      {"request_uri", "url.original"},
      {"args", "url.query"},
      {"server_protocol", "http.version"},
      {"http_x_forwarded_for", "client.address"},
      {"http_host", "destination.domain"},
      {"upstream_addr", "raw:upstream_addr"},
      {"request_id", "http.request.id"},
      {"scheme", "url.scheme"},
      {"ssl_protocol", "tls.version_protocol"},
      {"ssl_cipher", "tls.cipher"},
  };
  return t;
}

const fieldTable& iisFields() {
  static const fieldTable t = {
      {"date", "raw:date"},
      {"time", "raw:time"},
      {"c-ip", "source.address"},
      {"cs-username", "user.name"},
      {"s-ip", "destination.ip"},
      {"s-port", "destination.port"},
      {"cs-method", "http.request.method"},
      {"cs-uri-stem", "url.path"},
      {"cs-uri-query", "url.query"},
      {"sc-status", "http.response.status_code"},
      {"sc-substatus", "raw:sc_substatus"},
      {"sc-win32-status", "raw:sc_win32_status"},
      {"sc-bytes", "http.response.bytes"},
      {"cs-bytes", "http.request.bytes"},
      {"time-taken", "event.duration_ms"},
      {"cs(User-Agent)", "user_agent.original"},
      {"cs(Referer)", "http.request.referrer"},
      {"cs-host", "destination.domain"},
      {"cs-version", "http.version"},
      {"s-sitename", "raw:s_sitename"},
      {"s-computername", "host.name"},
      {"cs(Cookie)", "raw:cookie"},
      {"x-forwarded-for", "client.address"},
      {"X-Forwarded-For", "client.address"},
  };
  return t;
}

const re2::RE2& directivePattern() {
  // The letter must directly follow the percent sign, the < or >, or the closing brace, so %200s
  // does not match and stays literal text. In %%h the match is %%, which leaves h as plain text.
  static const re2::RE2 re("%[<>]?(?:\\{[^}]*\\}[a-zA-Z]|[a-zA-Z])|%%");
  return re;
}

const re2::RE2& variablePattern() {
  // Group 1 is the name without dollar sign and braces. It takes the longest run of name
  // characters, so $request_time is not read as $request.
  static const re2::RE2 re("\\$\\{?([a-zA-Z_][a-zA-Z0-9_]*)\\}?");
  return re;
}

// The expression of a percent or nginx source: literal text escaped, one capture group per
// directive, trailing white space allowed.
struct exprBuilder {
  // src is a view, so its text must outlive the builder. Between calls expr covers src up to
  // lastEnd, and fields has one entry per capture group in expr.
  std::string_view src;
  std::string expr = "^";
  std::vector<Field> fields;
  size_t lastEnd = 0;

  void literal(std::string_view text) { expr += re2::RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); }
  // The directive src[at, end) names the field; the text before it since the previous one decides
  // whether it is quoted or bracketed.
  void directive(size_t at, size_t end, std::string name) {
    // In "%r" %>s the text before %r ends in a quote and a quote follows, so that value is quoted;
    // the text before %>s ends in a space, so it is read as a plain word.
    std::string_view before = src.substr(lastEnd, at - lastEnd);
    char after = end < src.size() ? src[end] : '\0';
    literal(before);
    Field f{std::move(name)};
    if (!before.empty() && before.back() == '"' && after == '"') {
      // The value may contain spaces and backslash-escaped quotes; the backslashes stay in the
      // captured text.
      f.Quote = true;
      expr += "((?:[^\"\\\\]|\\\\.)*)";
    } else if (!before.empty() && before.back() == '[' && after == ']') {
      // The brackets are part of the literal text here, so the captured value lacks them.
      f.Brack = true;
      expr += "([^\\]]*)";
    } else if (f.Name == "@timestamp") {
      // A bare %t brings its own brackets with a space between them, where a plain word would end
      // too early. The brackets are captured too, and normalize strips them.
      expr += "(\\[[^\\]]*\\]|\\S*)";
    } else if (f.Name == "http.request.line") {
      // An unquoted request line contains spaces, so the match is lazy and ends at the first point
      // from which the rest of the expression fits.
      expr += "(.*?)";
    } else {
      // The star lets an empty value match, so a blank column does not make the whole line fail.
      expr += "(\\S*)";
    }
    fields.push_back(std::move(f));
    lastEnd = end;
  }
  void finish() {
    // Must come last, since loosen looks for exactly this tail at the end of the expression.
    literal(src.substr(lastEnd));
    expr += "\\s*$";
  }
};

// A percent directive's field, the directive given without its "%" and a leading "<".
std::string percentField(std::string_view name, bool tomcat, int tomcatMajor) {
  // The unit of %D depends on the Tomcat version: 10 and later give microseconds, anything lower
  // gives milliseconds, including 0 for an unknown version.
  if (name == "D" && tomcat) return tomcatMajor >= 10 ? "event.duration_us" : "event.duration_ms";
  const auto& t = percentFields();
  if (auto it = t.find(name); it != t.end()) return std::string(it->second);
  if (name.starts_with('{')) {
    // The pattern's braced form: "{", a text without "}", "}" and one letter.
    if (std::string_view("ioctn").find(name.back()) != std::string_view::npos)
      return "raw:" + std::string(name.substr(1, name.size() - 3));
    // Letters outside that list keep the brace and the letter in the name: {tid}P becomes
    // raw:tid}P, while {Accept}i becomes raw:Accept.
    return "raw:" + std::string(name.substr(1));
  }
  return "raw:" + std::string(name);
}

}  // namespace

base::Result<Format> compileWith(std::string kind, std::string source, std::vector<Field> fields,
                                 const std::string& expr) {
  // An RE2 object cannot be copied, so it is held by shared pointer and copies of a Format use the
  // same one. An expression that RE2 refuses, for instance because it grows too large, becomes an
  // error here.
  auto re = std::make_shared<re2::RE2>(expr);
  if (!re->ok()) return base::fail("accesslog: " + re->error());
  Format f;
  f.Kind = std::move(kind);
  f.Source = std::move(source);
  f.Fields = std::move(fields);
  f.re_ = std::move(re);
  return f;
}

const std::string& Format::pattern() const { return re_->pattern(); }

base::Result<Format> compilePercent(std::string_view kind, std::string_view source, int tomcatMajor) {
  const bool tomcat = kind == "tomcat";
  exprBuilder b{source};
  size_t pos = 0;
  re2::StringPiece whole(source.data(), source.size());
  re2::StringPiece d;
  // The match points into source, so subtracting the start gives its offset. A directive has at
  // least two characters, so pos moves forward on each pass.
  while (pos <= source.size() && directivePattern().Match(whole, pos, source.size(), re2::RE2::UNANCHORED, &d, 1)) {
    size_t at = static_cast<size_t>(d.data() - source.data());
    size_t end = at + d.size();
    std::string_view dir = source.substr(at, end - at);
    // Two percent signs in the source stand for one in the log. Moving lastEnd past them keeps the
    // next directive from copying them again as literal text.
    if (dir == "%%") {
      b.literal(source.substr(b.lastEnd, at - b.lastEnd));
      b.literal("%");
      b.lastEnd = end;
    } else {
      std::string_view name = dir.substr(1);
      // Only < is dropped: %<s reads like %s, while > stays because >s has its own key.
      if (name.starts_with('<')) name.remove_prefix(1);
      b.directive(at, end, percentField(name, tomcat, tomcatMajor));
    }
    pos = end;
  }
  b.finish();
  return compileWith(std::string(kind), std::string(source), std::move(b.fields), b.expr);
}

// The single quotes that enclose a log_format string in the nginx configuration are stripped
// first, so the stored Source lacks them as well.
base::Result<Format> compileNginx(std::string_view source) {
  while (source.starts_with('\'')) source.remove_prefix(1);
  while (source.ends_with('\'')) source.remove_suffix(1);
  exprBuilder b{source};
  size_t pos = 0;
  re2::StringPiece whole(source.data(), source.size());
  std::array<re2::StringPiece, 2> g;
  while (pos <= source.size() &&
         variablePattern().Match(whole, pos, source.size(), re2::RE2::UNANCHORED, g.data(), 2)) {
    size_t at = static_cast<size_t>(g[0].data() - source.data());
    size_t end = at + g[0].size();
    std::string_view var(g[1].data(), g[1].size());
    const auto& t = nginxFields();
    auto it = t.find(var);
    // A variable without a table entry is kept under its own name, so $foo becomes raw:foo.
    b.directive(at, end, it != t.end() ? std::string(it->second) : "raw:" + std::string(var));
    pos = end;
  }
  b.finish();
  return compileWith("nginx", std::string(source), std::move(b.fields), b.expr);
}

// Takes the header line of an IIS log or just its list of names. The order of the names gives the
// order of the columns.
base::Result<Format> compileIIS(std::string_view source) {
  if (source.starts_with("#Fields:")) source = base::trimSpace(source.substr(8));
  std::vector<Field> fields;
  std::string expr = "^";
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < source.size()) {
    while (i < source.size() && blank(source[i])) ++i;
    size_t s = i;
    while (i < source.size() && !blank(source[i])) ++i;
    // Reached when only blanks were left, so that no empty field is added.
    if (s == i) break;
    std::string_view w = source.substr(s, i - s);
    std::string name;
    if (auto it = iisFields().find(w); it != iisFields().end()) {
      name = it->second;
    } else {
      name = "raw:";
      for (char c : w) {
        // Makes a plain name of an unlisted column: cs(X-Id) becomes raw:cs_X_Id, the closing
        // parenthesis being dropped.
        if (c == '(' || c == '-') {
          name += '_';
        } else if (c != ')') {
          name += c;
        }
      }
    }
    if (!fields.empty()) expr += "\\s+";
    // Unlike the other languages, a column needs at least one character here; a lone - satisfies
    // that and is later left out by Parse.
    expr += "(\\S+)";
    fields.push_back({std::move(name)});
  }
  expr += "\\s*$";
  return compileWith("iis", std::string(source), std::move(fields), expr);
}

// The kind is compared without regard to case or surrounding white space. tomcatMajor has an
// effect for tomcat only.
base::Result<Format> Compile(std::string_view kind, std::string_view source, int tomcatMajor) {
  std::string k = base::asciiLower(base::trimSpace(kind));
  source = base::trimSpace(source);
  if (k == "apache" || k == "tomcat") return compilePercent(k, source, tomcatMajor);
  if (k == "nginx") return compileNginx(source);
  if (k == "iis") return compileIIS(source);
  return base::fail(fmt::format("accesslog: kind {} unknown", base::goQuote(k)));
}

// Derives a format that also accepts further columns after the last known one. An expression
// ending in (\S*)\s*$ then ends in (\S*)(?:\s+\S.*)?\s*$, so a trailing 0.005 no longer spoils the
// match. The added group does not capture, which keeps Fields in step with the groups.
std::optional<Format> loosen(const Format& f) {
  const std::string& e = f.pattern();
  constexpr std::string_view kEnd = "\\s*$";
  if (e.size() <= 3 || !e.ends_with(kEnd)) return std::nullopt;
  std::string expr = e.substr(0, e.size() - kEnd.size()) + "(?:\\s+\\S.*)?\\s*$";
  auto c = compileWith(f.Kind, f.Source, f.Fields, expr);
  if (!c) return std::nullopt;
  c->Loose = true;
  return std::move(*c);
}

// Checks the path component by component, and the last one that matches wins:
// /opt/tomcat9/run/tomcat-10.1/logs gives 10. The result is 0 when no component matches.
int tomcatMajorOf(std::string_view path) {
  static const re2::RE2 re("(?i)tomcat[ _-]?v?([0-9]{1,3})");
  int found = 0;
  size_t s = 0;
  while (s <= path.size()) {
    size_t e = path.find_first_of("\\/", s);
    if (e == std::string_view::npos) e = path.size();
    std::string_view comp = path.substr(s, e - s);
    re2::StringPiece digits;
    // At most three digits are captured, so the number fits an int.
    if (re2::RE2::PartialMatch(re2::StringPiece(comp.data(), comp.size()), re, &digits)) {
      int v = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
      found = v;
    }
    s = e + 1;
  }
  return found;
}

}  // namespace halvarine::accesslog
