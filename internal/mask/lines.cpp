/*
 * Finds keys and values in line-oriented configuration text and reports them as byte ranges into
 * that text. parseLines drives the rest: it takes physical lines, joins them into logical ones by
 * continuation, terminator or open quote, cuts the inline comment, and lets a section marker
 * change the current path. What remains goes to the catalog patterns and then to either the table
 * reader or the key/value reader. Helpers take and return offsets into the whole text, not into a
 * line, so a range can cross line ends. The section path is carried from line to line and copied
 * into each field.
 */
#include "internal/mask/lines.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/mask/facts.h"
#include "internal/mask/re.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {

namespace {

// Line ends count as blanks here because a joined logical line can hold them; isSpaceTab is for
// places that must stay within one line.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isSpaceTab(char c) { return c == ' ' || c == '\t'; }

// An empty string never matches. walkUnquoted relies on this: an empty quote would open and close
// without moving i, and the loop would not end.
bool startsAt(std::string_view text, size_t i, size_t end, std::string_view s) {
  return !s.empty() && i + s.size() <= end && text.compare(i, s.size(), s) == 0;
}

bool allBlank(std::string_view s) { return std::all_of(s.begin(), s.end(), isBlank); }

size_t indentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && isSpaceTab(line[n])) ++n;
  return n;
}

// Walks quotes the way inline comments and statements see them: the quote strings are tried in
// list order, the same string closes, and nothing escapes. step(i) is called at every position
// outside quotes and answers true to stop; the walk answers where it stopped, or e.
template <typename scriptStep>
size_t walkUnquoted(std::string_view text, size_t s, size_t e, const std::vector<std::string>& quotes,
                    scriptStep&& step) {
  // Points at the quote string that is open, or is null outside quotes. Only that same string
  // closes it, so in 'x "' the double quote is plain text.
  const std::string* open = nullptr;
  size_t i = s;
  while (i < e) {
    if (open) {
      if (startsAt(text, i, e, *open)) {
        i += open->size();
        open = nullptr;
      } else {
        ++i;
      }
      continue;
    }
    const std::string* q = nullptr;
    for (const auto& cand : quotes) {
      if (startsAt(text, i, e, cand)) {
        q = &cand;
        break;
      }
    }
    // Quotes are tried before step, so step never sees an opening quote. A quote that does not
    // close runs to e, and nothing after it is offered to step.
    if (q) {
      open = q;
      i += q->size();
      continue;
    }
    if (step(i)) return i;
    ++i;
  }
  return e;
}

const re2::RE2& keyNamePattern() {
  // One to four words, the first starting with a letter or underscore. "two words" matches; "say
  // hello, world" fails on the comma, and "one two three four five" has a word too many.
  static const sharedRe re("^[\\p{L}_][\\p{L}\\p{N}_.-]*(?:[ \\t]+[\\p{L}\\p{N}_.-]+){0,3}[ \\t]*$");
  return re.get();
}

// Answers true when the line is a section marker, which parseLines then drops without reading
// fields from it. The content must not be empty, since front() and back() are read unchecked;
// parseLines skips empty content first.
bool closesSection(const std::string& section, std::string_view content, std::vector<std::string>& path) {
  if (section == "braces") {
    if (content.front() == '}') {
      // A closing brace with nothing open is accepted and leaves the path empty.
      if (!path.empty()) path.pop_back();
      return true;
    }
    if (content.back() == '{') {
      // Blanks, '=' and ':' before the brace go first, then quotes, so "server = {" opens
      // "server".
      std::string_view name = content.substr(0, content.size() - 1);
      while (!name.empty() && (isSpaceTab(name.back()) || name.back() == '=' || name.back() == ':'))
        name.remove_suffix(1);
      path.emplace_back(trimSet(name, "\"' "));
      return true;
    }
    return false;
  }
  if (section == "brackets") {
    if (content.size() >= 2 && content.front() == '[' && content.back() == ']') {
      // The path is replaced, not extended: bracket sections do not nest, and [b] after [a] gives
      // just "b".
      path.assign(1, std::string(trimWhite(content.substr(1, content.size() - 2))));
      return true;
    }
    return false;
  }
  if (section == "angle") {
    if (content.size() < 2 || content.front() != '<' || content.back() != '>') return false;
    std::string_view inner = trimWhite(content.substr(1, content.size() - 2));
    if (!inner.empty() && inner.front() == '/') {
      std::string_view name = trimWhite(inner.substr(1));
      // Searches from the innermost element outwards and drops the match with everything opened
      // inside it. With VirtualHost/Directory open, </VirtualHost> empties the path; a closing
      // name that is not open changes nothing.
      for (size_t i = path.size(); i-- > 0;) {
        if (path[i] == name) {
          path.resize(i);
          break;
        }
      }
    } else if (!inner.empty() && inner.back() == '/') {
      // a self-closing element opens nothing
    } else if (!inner.empty()) {
      // Only the element name joins the path, so that a closing tag can match it: "VirtualHost
      // *:80" is kept as "VirtualHost".
      size_t end = 0;
      while (end < inner.size() && !isWhite(inner[end])) ++end;
      path.emplace_back(inner.substr(0, end));
    }
    return true;
  }
  return false;
}

void addPatternFields(std::string_view text, size_t s, size_t e, const formatParams& p,
                      const std::vector<std::string>& path, std::vector<field>& out) {
  std::string_view line = text.substr(s, e - s);
  for (const auto& rule : p.patterns) {
    if (!rule.re2.present()) continue;
    const re2::RE2& re = rule.re2.get();
    const int groups = re.NumberOfCapturingGroups();
    // A negative group turns the rule off, and one above the pattern's group count would index
    // past the spans.
    if (rule.secretGroup < 0 || rule.secretGroup > groups) continue;
    findAll(re, line, [&](const std::vector<groupSpan>& g) {
      const groupSpan& secret = g[static_cast<size_t>(rule.secretGroup)];
      // An optional group that took no part, or matched nothing, has no value to report:
      // (\w+)~(\d+)? on "y~" gives no field.
      if (!secret.took || secret.s == secret.e) return;
      field f;
      // Match offsets count from the start of line, so s is added to make them offsets into the
      // whole text.
      f.s = s + secret.s;
      f.e = s + secret.e;
      // Group 0 is the whole match, so a nameGroup of 0 means no name group, and the rule's id is
      // used instead.
      if (rule.nameGroup > 0 && rule.nameGroup <= groups && g[static_cast<size_t>(rule.nameGroup)].took) {
        const groupSpan& name = g[static_cast<size_t>(rule.nameGroup)];
        f.name = std::string(line.substr(name.s, name.e - name.s));
      } else {
        f.name = rule.id;
      }
      f.kind = rule.kind;
      f.path = path;
      out.push_back(std::move(f));
    });
  }
}

}  // namespace

const formatParams& defaultLineFormat() {
  // Built once on first use; the returned reference stays valid for the rest of the program.
  static const formatParams p = [] {
    formatParams f;
    f.separators = {"=", ":"};
    f.comment = {"#"};
    f.quotes = {"\"", "'"};
    return f;
  }();
  return p;
}

std::pair<size_t, size_t> trimBlanks(std::string_view text, size_t s, size_t e) {
  while (s < e && isBlank(text[s])) ++s;
  while (e > s && isBlank(text[e - 1])) --e;
  return {s, e};
}

void sortByStart(std::vector<field>& fields) {
  // Compares starts with a strict less-than, so fields that share a start count as already in
  // order.
  auto before = [](const field& a, const field& b) { return a.s < b.s; };
  if (std::is_sorted(fields.begin(), fields.end(), before)) return;
  std::vector<uint32_t> order(fields.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return fields[x].s < fields[y].s; });
  std::vector<field> sorted;
  sorted.reserve(fields.size());
  for (uint32_t i : order) sorted.push_back(std::move(fields[i]));
  fields = std::move(sorted);
}

std::vector<physLine> splitPhysical(std::string_view text) {
  std::vector<physLine> out;
  if (text.find('\r') == std::string_view::npos) {
    // Most text ends its lines with line feeds alone: they are searched for, not walked to.
    size_t start = 0;
    // A terminator at the very end leaves start equal to the text size, so no empty last line is
    // added.
    for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) out.push_back({start, nl});
    if (start < text.size()) out.push_back({start, text.size()});
    return out;
  }
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.push_back({start, i});
      start = i + 1;
    } else if (text[i] == '\r') {
      out.push_back({start, i});
      // Skips the LF of a CR LF pair so that it counts as one line end; otherwise each pair would
      // add an empty line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) out.push_back({start, text.size()});
  return out;
}

bool isCommentLine(std::string_view line, const std::vector<std::string>& prefixes) {
  line.remove_prefix(indentOf(line));
  for (const auto& p : prefixes)
    if (!p.empty() && line.starts_with(p)) return true;
  return false;
}

size_t stripInline(std::string_view text, size_t s, size_t e, const formatParams& p) {
  size_t cut = walkUnquoted(text, s, e, p.quotes, [&](size_t i) {
    // A comment needs a space or tab before it, so "v#note" stays whole. The test on s also keeps
    // text[i - 1] inside the range, and so a prefix at s itself is not cut.
    if (i <= s || !isSpaceTab(text[i - 1])) return false;
    for (const auto& c : p.comment) {
      if (startsAt(text, i, e, c)) return true;
    }
    return false;
  });
  // With no comment the end is returned as given, trailing blanks included; blanks are removed
  // only in front of a comment.
  if (cut == e) return e;
  size_t first = s;
  while (first < e && isBlank(text[first])) ++first;
  while (cut > first && isBlank(text[cut - 1])) --cut;
  return cut;
}

std::vector<std::pair<size_t, size_t>> splitStatements(std::string_view text, size_t s, size_t e,
                                                       const std::vector<std::string>& quotes) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t start = s;
  // The callback always answers false, so the walk reaches e and visits each unquoted byte. Pieces
  // are not trimmed, and ";;" gives an empty one, which keyValue later refuses.
  walkUnquoted(text, s, e, quotes, [&](size_t i) {
    if (text[i] == ';') {
      out.emplace_back(start, i);
      start = i + 1;
    }
    return false;
  });
  if (start < e) out.emplace_back(start, e);
  return out;
}

// Writes to out only on success. The separator found earliest in the text wins, whatever its place
// in the list; blanks compete with it only when the format lists them. An empty value still
// counts: "a =" gives a field with s equal to e.
bool keyValue(std::string_view text, size_t s, size_t e, const formatParams& p, field& out) {
  auto [a, b] = trimBlanks(text, s, e);
  if (a == b) return false;
  std::string_view range = text.substr(a, b - a);
  // Directive style ignores the separators: the key ends at the first space or tab.
  const bool directive = p.keyStyle == "directive";
  bool blanks = directive;
  size_t sep = std::string_view::npos, sepLen = 0;
  if (!directive) {
    for (const auto& x : p.separators) {
      if (x == " " || x == "\t") {
        blanks = true;
        continue;
      }
      if (x.empty()) continue;
      size_t pos = range.find(x);
      if (pos == std::string_view::npos) continue;
      if (x == ":" && range.substr(pos).starts_with("://")) continue;
      // Strict, so at equal positions the one listed first stays: with "=" before "==", "x==y"
      // gives the value "=y".
      if (pos < sep) {
        sep = pos;
        sepLen = x.size();
      }
    }
  }
  size_t blank = blanks ? range.find_first_of(" \t") : std::string_view::npos;
  size_t part, valueStart;
  if (sep != std::string_view::npos) {
    bool useSep = true;
    if (blank != std::string_view::npos && blank < sep) {
      std::string_view between = range.substr(blank, sep - blank);
      bool onlyBlanks = std::all_of(between.begin(), between.end(), isSpaceTab);
      // A blank before the separator is ambiguous. The separator wins if only blanks lie between,
      // as in "a    = v", or if all before it looks like a key name; otherwise the key ends at the
      // blank.
      useSep = onlyBlanks || fullMatch(range.substr(0, sep), keyNamePattern());
    }
    if (useSep) {
      part = sep;
      valueStart = sep + sepLen;
    } else {
      part = valueStart = blank;
    }
  } else if (blank != std::string_view::npos) {
    part = valueStart = blank;
  } else {
    return false;
  }
  std::string_view key = trimSet(trimWhite(range.substr(0, part)), "\"'");
  if (key.starts_with("export ")) key = trimWhite(key.substr(7));
  if (key.empty()) return false;
  auto [vs, ve] = trimBlanks(text, a + valueStart, b);
  for (const auto& q : p.quotes) {
    if (q.empty()) continue;
    std::string_view v = text.substr(vs, ve - vs);
    // Twice the quote length is required so that a lone quote does not serve as both ends: the
    // value of a = " stays one quote character. At most one pair is removed.
    if (v.size() >= 2 * q.size() && v.starts_with(q) && v.ends_with(q)) {
      vs += q.size();
      ve -= q.size();
      break;
    }
  }
  out.name = std::string(key);
  out.s = vs;
  out.e = ve;
  return true;
}

std::pair<size_t, size_t> joinOpenQuote(std::string_view text, const std::vector<physLine>& lines, size_t s, size_t e,
                                        size_t next, const formatParams& p) {
  field f;
  // keyValue has already removed a matching pair, so a quote still at the start is either open or
  // closed before the value's end; the scan below tells which.
  if (!keyValue(text, s, e, p, f) || f.s == f.e) return {e, next};
  const char q = text[f.s];
  if (q != '"' && q != '\'') return {e, next};
  if (std::find(p.quotes.begin(), p.quotes.end(), std::string(1, q)) == p.quotes.end()) return {e, next};
  // The limit bounds how much an unclosed quote can take in. When it is reached, the 64 joined
  // lines stay joined and reading resumes after them.
  for (int joined = 0; joined < 64 && next < lines.size(); ++joined) {
    bool closed = false;
    for (size_t i = f.s + 1; i < e; ++i) {
      // Within double quotes a backslash hides the next byte, so \" does not close the value;
      // single quotes have no escape.
      if (q == '"' && text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] == q) {
        closed = true;
        break;
      }
    }
    if (closed) break;
    e = lines[next].e;
    ++next;
  }
  return {e, next};
}

std::vector<field> tableFields(std::string_view text, size_t s, size_t e, const std::vector<int64_t>& secretColumns,
                               const formatParams& p, const std::vector<std::string>& path) {
  char delim = 0;
  for (const auto& x : p.separators) {
    // The first one-byte separator that is not a blank divides the columns. Without one, runs of
    // spaces and tabs do, and then no column is empty.
    if (x.size() == 1 && !isSpaceTab(x[0])) {
      delim = x[0];
      break;
    }
  }
  std::vector<std::pair<size_t, size_t>> cols;
  if (delim) {
    size_t start = s;
    for (size_t i = s; i < e; ++i) {
      // An escaped delimiter stays in its column: a\:b is one column, backslash included.
      if (text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] == delim) {
        cols.emplace_back(start, i);
        start = i + 1;
      }
    }
    cols.emplace_back(start, e);
  } else {
    for (size_t i = s; i < e;) {
      while (i < e && isSpaceTab(text[i])) ++i;
      if (i == e) break;
      size_t start = i;
      while (i < e && !isSpaceTab(text[i])) ++i;
      cols.emplace_back(start, i);
    }
  }
  std::vector<field> out;
  for (int64_t n : secretColumns) {
    // Column numbers start at 1. Numbers the row does not have are skipped, and a number listed
    // twice gives two fields.
    if (n < 1 || n > static_cast<int64_t>(cols.size())) continue;
    auto [cs, ce] = cols[static_cast<size_t>(n - 1)];
    if (cs == ce) continue;
    field f;
    f.name = fmt::format("col{}", n);
    f.s = cs;
    f.e = ce;
    f.path = path;
    if (n > 1) {
      auto [us, ue] = cols[static_cast<size_t>(n - 2)];
      // The column just before the secret is taken as its user, unless it is empty or "*".
      std::string_view user = text.substr(us, ue - us);
      if (!user.empty() && user != "*") f.user = std::string(user);
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<field> parseLines(std::string_view text, const std::vector<int64_t>& secretColumns, const formatParams& p) {
  const bool table = !secretColumns.empty();
  std::vector<physLine> own;
  const std::vector<physLine>& lines = physicalLines(text, own);
  std::vector<field> out;
  std::vector<std::string> path;
  auto lineText = [&](const physLine& l) { return text.substr(l.s, l.e - l.s); };
  auto closedLine = [&](const physLine& l) { return allBlank(lineText(l)) || isCommentLine(lineText(l), p.comment); };
  size_t k = 0;
  while (k < lines.size()) {
    const physLine first = lines[k++];
    if (closedLine(first)) continue;
    // Later lines are compared with the first line's indent, not with the line before, so a whole
    // indented block joins.
    const size_t indent = indentOf(lineText(first));
    const size_t s = first.s;
    size_t e = first.e;
    while (k < lines.size()) {
      const physLine& next = lines[k];
      bool join = false;
      if (p.continuation == "backslash") {
        // The backslash may have blanks after it. It stays in the text, and the next line joins
        // even if it looks like a comment.
        std::string_view sofar = text.substr(s, e - s);
        while (!sofar.empty() && isSpaceTab(sofar.back())) sofar.remove_suffix(1);
        join = !sofar.empty() && sofar.back() == '\\';
      } else if (p.continuation == "indent") {
        join = !closedLine(next) && indentOf(lineText(next)) > indent;
      } else if (p.terminator == "semicolon") {
        // Joins until the content, its inline comment cut, ends in ';', '{' or '}'. A blank or
        // comment line also ends the statement.
        auto [cs, ce] = trimBlanks(text, s, stripInline(text, s, e, p));
        join = !closedLine(next) && cs < ce && text[ce - 1] != ';' && text[ce - 1] != '{' && text[ce - 1] != '}';
      }
      if (!join) break;
      e = next.e;
      ++k;
    }
    if (!table && p.keyStyle != "directive") std::tie(e, k) = joinOpenQuote(text, lines, s, e, k, p);
    // Table rows keep their full text, since a comment character inside a column is data.
    auto [cs, ce] = trimBlanks(text, s, table ? e : stripInline(text, s, e, p));
    if (cs == ce) continue;
    if (closesSection(p.section, text.substr(cs, ce - cs), path)) continue;
    // Patterns see the line before its inline comment is cut, so a token inside the comment is
    // found too.
    addPatternFields(text, s, e, p, path, out);
    if (table) {
      for (auto& f : tableFields(text, cs, ce, secretColumns, p, path)) out.push_back(std::move(f));
    } else if (p.terminator == "semicolon") {
      for (auto [a, b] : splitStatements(text, cs, ce, p.quotes)) {
        field f;
        if (keyValue(text, a, b, p, f)) {
          f.path = path;
          out.push_back(std::move(f));
        }
      }
    } else {
      field f;
      if (keyValue(text, cs, ce, p, f)) {
        f.path = path;
        out.push_back(std::move(f));
      }
    }
  }
  // Pattern fields and key fields overlap, so they need ordering. For one start the pattern's
  // field comes first, because it was added first and the sort is stable.
  sortByStart(out);
  return out;
}

}  // namespace halvarine::mask
