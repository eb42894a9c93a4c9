#include "internal/sqlcheck/sqlcheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include "internal/base/text.h"

namespace halvarine::sqlcheck {

namespace {

using base::Error;
using base::Result;
using wordSet = std::unordered_set<std::string_view>;

const wordSet& refusedStatements() {
  static const wordSet s = {"attach", "detach",   "pragma",    "vacuum",  "reindex",  "insert",
                            "update", "delete",   "drop",      "create",  "alter",    "begin",
                            "commit", "rollback", "savepoint", "release", "truncate", "replace"};
  return s;
}

const wordSet& refusedFunctions() {
  static const wordSet s = {"load_extension", "readfile", "writefile", "edit", "fts3_tokenizer"};
  return s;
}

const wordSet& clauseKeywords() {
  static const wordSet s = {"where", "group", "order", "limit", "having", "window", "union", "intersect", "except"};
  return s;
}

const wordSet& reservedWords() {
  static const wordSet s = {
      "select",  "from",     "where",     "join",   "inner",     "left",   "right",       "full",  "outer",  "cross",
      "natural", "on",       "using",     "as",     "group",     "order",  "by",          "limit", "having", "union",
      "all",     "distinct", "with",      "and",    "or",        "not",    "in",          "is",    "null",   "like",
      "between", "window",   "intersect", "except", "recursive", "values", "materialized"};
  return s;
}

const wordSet& noColumnKeywords() {
  static const wordSet s = {"case",      "when",      "then",         "else",         "end",
                            "cast",      "escape",    "glob",         "regexp",       "match",
                            "exists",    "asc",       "desc",         "nulls",        "first",
                            "last",      "collate",   "nocase",       "rtrim",        "binary",
                            "true",      "false",     "current_date", "current_time", "current_timestamp",
                            "over",      "partition", "filter",       "rows",         "range",
                            "preceding", "following", "unbounded",    "current",      "row",
                            "offset",    "values",    "isnull",       "notnull",      "indexed"};
  return s;
}

// The keywords of the two sets above that SQLite's parser also takes as names wherever the
// keyword cannot stand: a column may be called "first", "offset" or "left" and be read as such.
// Each is a keyword only where its grammar places it (keywordHere); "true" and "false" name a
// column when a table has one, and are always held as names.
const wordSet& nameKeywords() {
  static const wordSet s = {"asc",       "desc",         "nulls",   "first",     "last",    "like",   "glob",
                            "regexp",    "match",        "end",     "offset",    "window",  "nocase", "rtrim",
                            "binary",    "over",         "filter",  "partition", "rows",    "range",  "preceding",
                            "following", "unbounded",    "current", "row",       "indexed", "inner",  "left",
                            "right",     "full",         "outer",   "cross",     "natural", "by",     "with",
                            "recursive", "materialized", "true",    "false"};
  return s;
}

const wordSet& joinWords() {
  static const wordSet s = {"join", "inner", "left", "right", "full", "outer", "cross", "natural"};
  return s;
}

bool isSpace(char32_t c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
bool isLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isWordPart(char32_t c) { return isLetter(c) || isDigit(c) || c == '_' || c == '$'; }

// The index just past the quote that closes the quoted token opened at q[i]; a doubled quote
// stands inside the token. nullopt when it is never closed.
std::optional<size_t> scanQuoted(std::string_view q, size_t i) {
  char quote = q[i];
  for (size_t j = i + 1; j < q.size(); ++j) {
    if (q[j] != quote) continue;
    if (j + 1 < q.size() && q[j + 1] == quote) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return std::nullopt;
}

constexpr size_t kNoPos = std::string::npos;

bool isStringLiteral(const token& t) { return t.kind == tokKind::literal && !t.text.empty() && t.text[0] == '\''; }

// A name as SQLite reads it from a word or, where only a name can stand, from a string literal.
std::string nameOf(const token& t) {
  if (isStringLiteral(t) && t.text.size() >= 2)
    return base::asciiLower(std::string_view(t.text).substr(1, t.text.size() - 2));
  return bare(t.text);
}

struct cte {
  std::string name;
  size_t nameAt = 0;
  size_t colsFrom = 0, colsTo = 0;
  size_t bodyFrom = 0, bodyTo = 0;
  bool recursive = false;
};

struct analysis {
  std::vector<std::string> tables;
  std::vector<cte> ctes;
  bool parenList = false;
  bool inTable = false;
};

// The tokens of one statement with the walks over them. The parenthesis structure is read once,
// so every walk is linear in the tokens and none recurses deeper than the nesting bound.
class walker {
 public:
  explicit walker(std::vector<token> toks) : t_(std::move(toks)) {}

  size_t size() const { return t_.size(); }
  const std::vector<token>& tokens() const { return t_; }

  // Matches the parentheses; refuses a nesting deeper than kMaxNesting.
  base::Status structure() {
    close_.assign(t_.size(), kNoPos);
    group_.assign(t_.size(), kNoPos);
    std::vector<size_t> open;
    for (size_t i = 0; i < t_.size(); ++i) {
      group_[i] = open.empty() ? kNoPos : open.back();
      if (isPunct(i, '(')) {
        open.push_back(i);
        if (open.size() > kMaxNesting) return base::fail(fmt::format("parentheses nested deeper than {}", kMaxNesting));
      } else if (isPunct(i, ')') && !open.empty()) {
        close_[open.back()] = i;
        open.pop_back();
      }
    }
    return base::ok();
  }

  // Decides, left to right, which words stand as keywords (see nameKeywords).
  void readKeywords() {
    keyword_.assign(t_.size(), false);
    for (size_t i = 0; i < t_.size(); ++i) {
      if (!isWord(i)) continue;
      if (nameKeywords().contains(t_[i].text)) {
        keyword_[i] = keywordHere(i);
      } else {
        keyword_[i] = reserved(i) || inSet(i, noColumnKeywords());
      }
    }
  }
  // Whether the word at i stands as a keyword, never a name that SQLite would read.
  bool keywordAt(size_t i) const { return i < keyword_.size() && keyword_[i]; }

  bool isPunct(size_t i, char c) const {
    return i < t_.size() && t_[i].kind == tokKind::punct && t_[i].text.size() == 1 && t_[i].text[0] == c;
  }
  bool isWord(size_t i) const { return i < t_.size() && t_[i].kind == tokKind::word; }
  bool isWord(size_t i, std::string_view w) const { return isWord(i) && t_[i].text == w; }
  // A word, or a string literal, which SQLite reads as a name where only a name can stand.
  bool isName(size_t i) const { return isWord(i) || (i < t_.size() && isStringLiteral(t_[i])); }
  bool inSet(size_t i, const wordSet& s) const { return isWord(i) && s.contains(t_[i].text); }
  bool reserved(size_t i) const { return inSet(i, reservedWords()); }

  // The ")" that matches the "(" at open, or nullopt.
  std::optional<size_t> matching(size_t open) const {
    if (open >= close_.size() || close_[open] == kNoPos) return std::nullopt;
    return close_[open];
  }

  // From i, the first "," or ")" at depth 0, clause keyword at depth 0, or the end.
  size_t passOver(size_t i) const {
    while (i < t_.size()) {
      if (isPunct(i, '(')) {
        if (close_[i] == kNoPos) return t_.size();
        i = close_[i] + 1;
        continue;
      }
      if (isPunct(i, ')') || isPunct(i, ',') || inSet(i, clauseKeywords())) return i;
      ++i;
    }
    return i;
  }

  base::Status parseWith() {
    if (!isWord(0, "with")) return base::ok();
    size_t i = 1;
    bool recursive = false;
    if (isWord(i, "recursive")) {
      recursive = true;
      ++i;
    }
    for (;;) {
      if (!isWord(i) || reserved(i)) return base::fail("WITH must be followed by a name");
      cte c;
      c.name = bare(t_[i].text);
      c.nameAt = i;
      c.recursive = recursive;
      ++i;
      if (isPunct(i, '(')) {
        auto close = matching(i);
        if (!close) return base::fail("unbalanced parenthesis in WITH");
        c.colsFrom = i + 1;
        c.colsTo = *close;
        i = *close + 1;
      }
      if (!isWord(i, "as")) return base::fail(fmt::format("WITH {}: AS expected", c.name));
      ++i;
      if (isWord(i, "not")) ++i;
      if (isWord(i, "materialized")) ++i;
      if (!isPunct(i, '(')) return base::fail(fmt::format("WITH {}: a parenthesised query expected", c.name));
      auto close = matching(i);
      if (!close) return base::fail("unbalanced parenthesis in WITH");
      c.bodyFrom = i;
      c.bodyTo = *close;
      a_.ctes.push_back(std::move(c));
      i = *close + 1;
      if (!isPunct(i, ',')) break;
      ++i;
    }
    holder_.assign(t_.size(), kNoPos);
    for (size_t j = 0; j < a_.ctes.size(); ++j) {
      // The queries of the clause follow each other: each position lies in at most one.
      for (size_t p = a_.ctes[j].bodyFrom + 1; p < a_.ctes[j].bodyTo; ++p) holder_[p] = j;
      cteByName_[a_.ctes[j].name].push_back(j);
    }
    return base::ok();
  }

  // Whether the unqualified bare name at position p names a CTE visible there.
  bool visibleCTE(const std::string& name, size_t p) const {
    auto it = cteByName_.find(name);
    if (it == cteByName_.end()) return false;
    size_t holder = p < holder_.size() ? holder_[p] : kNoPos;
    for (size_t j : it->second) {
      if (holder == kNoPos || j < holder || (j == holder && a_.ctes[j].recursive)) return true;
    }
    return false;
  }

  // A table name at p; answers the position after it.
  Result<size_t> tableName(size_t p) {
    if (!isWord(p) || reserved(p)) return base::fail("a table name is expected");
    size_t last = p;
    while (isPunct(last + 1, '.')) {
      if (!isWord(last + 2)) return base::fail("a table name is expected");
      last += 2;
    }
    std::string name = bare(t_[last].text);
    if (isPunct(last + 1, '('))
      return base::fail(fmt::format("table-valued function {} is not allowed", base::goQuote(name)));
    if (last != p || !visibleCTE(name, p)) tables_.insert(name);
    return last + 1;
  }

  // One FROM or JOIN source at p; answers the position after it. A parenthesised list recurses
  // once per level, which the nesting bound keeps shallow.
  Result<size_t> source(size_t p) {
    if (!isPunct(p, '(')) return tableName(p);
    auto close = matching(p);
    if (!close) return base::fail("unbalanced parenthesis");
    if (isWord(p + 1, "select") || isWord(p + 1, "with") || isWord(p + 1, "values")) return *close + 1;
    a_.parenList = true;
    size_t q = p + 1;
    while (q < *close) {
      auto end = source(q);
      if (!end) return end;
      q = passOver(*end);
      if (!isPunct(q, ',')) break;
      ++q;
    }
    return *close + 1;
  }

  base::Status analyse() {
    if (auto st = parseWith(); !st) return st;
    for (size_t i = 0; i < t_.size(); ++i) {
      if (!isWord(i)) continue;
      const std::string& w = t_[i].text;
      if (isPunct(i + 1, '(') && refusedFunctions().contains(bare(w))) {
        return base::fail(fmt::format("function {} is not allowed", w));
      }
      if (w == "in") {
        if (isPunct(i + 1, '(')) continue;
        a_.inTable = true;
        if (auto r = tableName(i + 1); !r) return base::fail("IN", r.error());
      } else if (w == "from") {
        size_t p = i + 1;
        for (;;) {
          auto end = source(p);
          if (!end) return base::fail("FROM", end.error());
          size_t q = passOver(*end);
          if (!isPunct(q, ',')) break;
          p = q + 1;
        }
      } else if (w == "join") {
        if (auto r = source(i + 1); !r) return base::fail("JOIN", r.error());
      }
    }
    a_.tables.assign(tables_.begin(), tables_.end());
    return base::ok();
  }

  const analysis& result() const { return a_; }

  // ---- names in scope, for the column check ----
  struct scope {
    std::map<std::string, std::set<std::string>> qualifiers;
    std::vector<bool> skip;
  };

  // A table reference at p for the scope; answers the position after it (and its alias), or
  // nullopt when none stands there.
  std::optional<size_t> tableRefAt(size_t p, scope& s) const {
    std::string name;
    size_t after;
    if (isPunct(p, '(')) {
      auto close = matching(p);
      if (!close) return std::nullopt;
      after = *close + 1;
    } else if (isWord(p) && !reserved(p)) {
      size_t last = p;
      s.skip[p] = true;
      while (isPunct(last + 1, '.') && isWord(last + 2)) {
        last += 2;
        s.skip[last] = true;
      }
      name = bare(t_[last].text);
      if (last == p && visibleCTE(name, p)) name.clear();
      after = last + 1;
    } else {
      return std::nullopt;
    }
    if (!name.empty()) s.qualifiers[name].insert(name);
    if (isWord(after, "as")) ++after;
    if (isWord(after) && !reserved(after) && !inSet(after, clauseKeywords())) {
      if (!inSet(after, noColumnKeywords())) {
        s.qualifiers[bare(t_[after].text)].insert(name);
        s.skip[after] = true;
        ++after;
      }
    }
    return after;
  }

  scope scopeNames() const {
    scope s;
    s.skip.assign(t_.size(), false);
    for (const auto& c : a_.ctes) {
      s.qualifiers[c.name].insert("");
      s.skip[c.nameAt] = true;
      // A CTE's column list names what its query gives; it reads nothing.
      for (size_t i = c.colsFrom; i < c.colsTo; ++i)
        if (isWord(i)) s.skip[i] = true;
    }
    for (size_t i = 0; i < t_.size(); ++i) {
      if (isWord(i, "as") && isWord(i + 1)) {
        s.skip[i + 1] = true;  // a column or table alias, or the type of a CAST: a name made, not read
      } else if (isWord(i, "join")) {
        (void)tableRefAt(i + 1, s);
      } else if (isWord(i, "from")) {
        size_t p = i + 1;
        for (;;) {
          auto end = tableRefAt(p, s);
          if (!end) break;
          size_t q = passOver(*end);
          if (!isPunct(q, ',')) break;
          p = q + 1;
        }
      }
    }
    return s;
  }

  // The positions of the ORDER BY terms that name an output alias of their own SELECT: a term
  // that is one name and nothing but COLLATE, ASC or DESC and NULLS FIRST or LAST, in the
  // ORDER BY of a SELECT (not of a window or a function's arguments), whose result columns
  // give that name with AS. SQLite reads such a term as the alias; any other name in an ORDER BY
  // it may read as a column of the tables.
  std::vector<bool> orderAliasRefs() const {
    std::vector<bool> refs(t_.size(), false);
    // The last SELECT met in each parenthesis group, by the group's "(" (the whole query: size()).
    std::vector<size_t> lastSelect(t_.size() + 1, kNoPos);
    auto groupKey = [this](size_t i) { return group_[i] == kNoPos ? t_.size() : group_[i]; };
    for (size_t i = 0; i < t_.size(); ++i) {
      if (isWord(i, "select")) lastSelect[groupKey(i)] = i;
      if (!isWord(i, "order") || !isWord(i + 1, "by")) continue;
      size_t g = group_[i];
      bool ofSelect = g == kNoPos || isWord(g + 1, "select") || isWord(g + 1, "with") || isWord(g + 1, "values");
      size_t sel = lastSelect[groupKey(i)];
      if (!ofSelect || sel == kNoPos) continue;
      std::set<std::string> aliases = outputAliases(sel);
      size_t term = i + 2;
      for (;;) {
        size_t end = term;
        while (end < t_.size() && !isPunct(end, ',') && !isPunct(end, ')') && !inSet(end, clauseKeywords())) {
          if (isPunct(end, '(')) {
            if (close_[end] == kNoPos) return refs;
            end = close_[end];
          }
          ++end;
        }
        if (aliasTerm(term, end) && aliases.contains(bare(t_[term].text))) refs[term] = true;
        if (!isPunct(end, ',')) break;
        term = end + 1;
      }
    }
    return refs;
  }

 private:
  // The names that the result columns of the SELECT at sel give with AS.
  std::set<std::string> outputAliases(size_t sel) const {
    std::set<std::string> out;
    for (size_t k = sel + 1; k < t_.size();) {
      if (isPunct(k, '(')) {
        if (close_[k] == kNoPos) break;
        k = close_[k] + 1;
        continue;
      }
      if (isPunct(k, ')') || isWord(k, "from") || inSet(k, clauseKeywords())) break;
      if (isWord(k, "as") && isWord(k + 1)) out.insert(bare(t_[k + 1].text));
      ++k;
    }
    return out;
  }

  // Whether the tokens [from, to) are one name followed only by the modifiers of an ORDER BY term.
  bool aliasTerm(size_t from, size_t to) const {
    if (!isWord(from) || keywordAt(from)) return false;
    size_t p = from + 1;
    if (isWord(p, "collate") && isName(p + 1)) p += 2;
    if (isWord(p, "asc") || isWord(p, "desc")) ++p;
    if (isWord(p, "nulls") && (isWord(p + 1, "first") || isWord(p + 1, "last"))) p += 2;
    return p == to;
  }

  bool isKeyword(size_t i, std::string_view w) const { return isWord(i, w) && keywordAt(i); }

  // Whether the token at j (before the word being decided) ends an expression: a literal, a ")",
  // a parameter, a name, or a keyword that closes one (CASE's END, NULL, a collation's name).
  bool endsExpression(size_t j) const {
    if (j >= t_.size()) return false;
    if (t_[j].kind == tokKind::literal || isPunct(j, ')') || isPunct(j, '?')) return true;
    if (!isWord(j)) return false;
    if (!keyword_[j]) return true;
    static const wordSet closing = {"end", "null", "current_date", "current_time", "current_timestamp"};
    return closing.contains(t_[j].text) || (j > 0 && isWord(j - 1, "collate"));
  }

  // Whether the position lies directly inside a window's parentheses: OVER (...) or
  // WINDOW name AS (...), not the query of a CTE.
  bool inWindow(size_t i) const {
    size_t g = group_[i];
    if (g == kNoPos || g == 0) return false;
    if (isKeyword(g - 1, "over")) return true;
    return isWord(g - 1, "as") && !isWord(g + 1, "select") && !isWord(g + 1, "with") && !isWord(g + 1, "values");
  }

  // For a word of nameKeywords at i: whether its grammar places the keyword here. Where SQLite
  // could read either, the word is a name: a refusal too many, never a read unseen.
  bool keywordHere(size_t i) const {
    const std::string& w = t_[i].text;
    if (i > 0 && isPunct(i - 1, '.')) return false;  // a qualified column
    if (isPunct(i + 1, '.')) return false;           // a qualifier
    bool afterExpr = i > 0 && endsExpression(i - 1);
    auto prevKeyword = [&](std::string_view k) { return i > 0 && isKeyword(i - 1, k); };
    if (w == "like" || w == "glob" || w == "regexp" || w == "match")
      return afterExpr || (prevKeyword("not") && i > 1 && endsExpression(i - 2));
    // After an expression these are keywords or an alias the expression takes: never a read.
    if (w == "asc" || w == "desc" || w == "end" || w == "offset" || w == "window") return afterExpr;
    if (w == "nulls")
      return (afterExpr || prevKeyword("asc") || prevKeyword("desc")) &&
             (isWord(i + 1, "first") || isWord(i + 1, "last"));
    if (w == "first" || w == "last") return prevKeyword("nulls");
    if (w == "nocase" || w == "rtrim" || w == "binary") return i > 0 && isWord(i - 1, "collate");
    if (w == "over") return i > 0 && isPunct(i - 1, ')');
    if (w == "filter") return i > 0 && isPunct(i - 1, ')') && isPunct(i + 1, '(');
    // The words of a window's partition and frame stand only inside its parentheses.
    if (w == "partition") return inWindow(i) && isPunct(i - 1, '(') && isWord(i + 1, "by");
    if (w == "rows" || w == "range")
      return inWindow(i) && (afterExpr || isPunct(i - 1, '(')) &&
             (isWord(i + 1, "between") || isWord(i + 1, "unbounded") || isWord(i + 1, "current") ||
              (i + 1 < t_.size() && t_[i + 1].kind == tokKind::literal));
    if (w == "unbounded") return inWindow(i) && (isWord(i + 1, "preceding") || isWord(i + 1, "following"));
    if (w == "preceding" || w == "following") return inWindow(i) && (afterExpr || prevKeyword("unbounded"));
    if (w == "current") return inWindow(i) && isWord(i + 1, "row");
    if (w == "row") return prevKeyword("current");
    // INDEXED BY and NOT INDEXED follow a table's name.
    if (w == "indexed")
      return (afterExpr && isWord(i + 1, "by")) || (prevKeyword("not") && i > 1 && endsExpression(i - 2));
    if (joinWords().contains(w))
      return (afterExpr || (i > 0 && inSet(i - 1, joinWords()) && keyword_[i - 1])) && inSet(i + 1, joinWords());
    if (w == "by")
      return prevKeyword("order") || prevKeyword("group") || prevKeyword("partition") || prevKeyword("indexed");
    // WITH opens a query: a name and AS or its column list follow.
    if (w == "with")
      return (i == 0 || isPunct(i - 1, '(')) && isWord(i + 1) &&
             (isWord(i + 1, "recursive") || isWord(i + 2, "as") || isPunct(i + 2, '('));
    if (w == "recursive") return prevKeyword("with");
    if (w == "materialized") return prevKeyword("as") || (prevKeyword("not") && i > 1 && isKeyword(i - 2, "as"));
    return false;  // true, false
  }

  std::vector<token> t_;
  std::vector<bool> keyword_;   // whether each word stands as a keyword
  std::vector<size_t> close_;   // for a "(": its ")"; kNoPos otherwise or when it has none
  std::vector<size_t> group_;   // the innermost "(" around each position; kNoPos at the top
  std::vector<size_t> holder_;  // the CTE whose query holds each position; kNoPos for none
  std::unordered_map<std::string, std::vector<size_t>> cteByName_;
  analysis a_;
  std::set<std::string> tables_;
};

Result<walker> checkedTokens(std::string_view query) {
  auto toks = lex(query);
  if (!toks) return std::unexpected(toks.error());
  auto& t = *toks;
  if (t.empty()) return base::fail("empty query");
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].kind == tokKind::punct && t[i].text == ";") return base::fail("only one statement is allowed");
  }
  if (t.back().kind == tokKind::punct && t.back().text == ";") t.pop_back();
  if (t.empty()) return base::fail("empty query");
  if (t[0].kind != tokKind::word || (t[0].text != "select" && t[0].text != "with")) {
    return base::fail("a query must begin with SELECT or WITH");
  }
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != tokKind::word || !refusedStatements().contains(t[i].text)) continue;
    if (i + 1 < t.size() && t[i + 1].kind == tokKind::punct && t[i + 1].text == "(") continue;
    return base::fail(fmt::format("{} is not allowed in a read-only query", base::toUpper(t[i].text)));
  }
  walker w(std::move(t));
  if (auto st = w.structure(); !st) return std::unexpected(st.error());
  w.readKeywords();
  return w;
}

}  // namespace

std::string bare(std::string_view text) {
  if (text.size() >= 2 && (text[0] == '"' || text[0] == '[' || text[0] == '`')) {
    text = text.substr(1, text.size() - 2);
  }
  // SQLite compares names folding ASCII letters only: KELVIN SIGN is no "k" to it.
  return base::asciiLower(text);
}

Result<std::vector<token>> lex(std::string_view q) {
  std::vector<token> out;
  size_t i = 0;
  while (i < q.size()) {
    auto [c, width] = base::decodeRune(q, i);
    if (isSpace(c)) {
      i += width;
    } else if (c == '-' && i + 1 < q.size() && q[i + 1] == '-') {
      size_t nl = q.find('\n', i);
      i = nl == std::string_view::npos ? q.size() : nl;
    } else if (c == '/' && i + 1 < q.size() && q[i + 1] == '*') {
      size_t end = q.find("*/", i + 2);
      if (end == std::string_view::npos) return base::fail("unterminated comment");
      i = end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      auto end = scanQuoted(q, i);
      if (!end) return base::fail("unterminated string or identifier");
      out.push_back({c == '\'' ? tokKind::literal : tokKind::word, std::string(q.substr(i, *end - i))});
      i = *end;
    } else if (c == '[') {
      size_t end = q.find(']', i + 1);
      if (end == std::string_view::npos) return base::fail("unterminated identifier");
      out.push_back({tokKind::word, std::string(q.substr(i, end + 1 - i))});
      i = end + 1;
    } else if (isLetter(c) || c == '_' || c == '$') {
      size_t j = i;
      while (j < q.size() && isWordPart(static_cast<unsigned char>(q[j]))) ++j;
      out.push_back({tokKind::word, base::asciiLower(q.substr(i, j - i))});
      i = j;
    } else if (isDigit(c)) {
      size_t j = i;
      while (j < q.size() && (isWordPart(static_cast<unsigned char>(q[j])) || q[j] == '.')) ++j;
      out.push_back({tokKind::literal, std::string(q.substr(i, j - i))});
      i = j;
    } else if (c >= 32 && c <= 126) {
      out.push_back({tokKind::punct, std::string(1, static_cast<char>(c))});
      i += width;
    } else {
      return base::fail(
          fmt::format("character U+{:04X} is not allowed outside a string or a quoted name", static_cast<uint32_t>(c)));
    }
  }
  return out;
}

Result<std::vector<std::string>> Check(std::string_view query) {
  auto w = checkedTokens(query);
  if (!w) return std::unexpected(w.error());
  if (auto st = w->analyse(); !st) return std::unexpected(st.error());
  return w->result().tables;
}

Result<std::vector<std::string>> CheckColumns(std::string_view query, const allowanceFn& allowance) {
  auto w = checkedTokens(query);
  if (!w) return std::unexpected(w.error());
  if (auto st = w->analyse(); !st) return std::unexpected(st.error());
  const analysis& a = w->result();

  std::map<std::string, std::set<std::string>> limited;
  for (const auto& t : a.tables) {
    columnAllowance al = allowance ? allowance(t) : columnAllowance{};
    if (al.limited) limited.emplace(t, std::move(al.columns));
  }
  if (limited.empty()) return std::vector<std::string>{};
  if (a.parenList || a.inTable) {
    return base::fail("a parenthesised table list or IN <table> cannot be used with a table whose columns are limited");
  }

  auto s = w->scopeNames();
  auto aliasRefs = w->orderAliasRefs();
  std::set<std::string> out;
  auto report = [&](const std::string& table, const std::string& col) {
    auto it = limited.find(table);
    if (it == limited.end() || out.size() >= kMostReported) return;
    if (col == "*" || !it->second.contains(col)) out.insert(table + "." + col);
  };
  // Each name is held against every limited table once: the walk stays linear in the tokens.
  std::set<std::string> heldAgainstAll;
  std::set<std::pair<std::string, std::string>> heldQualified;
  auto reportAll = [&](const std::string& col) {
    if (out.size() >= kMostReported || !heldAgainstAll.insert(col).second) return;
    for (const auto& [table, cols] : limited) report(table, col);
  };

  const auto& t = w->tokens();
  std::vector<bool> inUsing(t.size(), false);
  for (size_t i = 0; i < t.size(); ++i) {
    // A natural join matches on every column the two sides share, none of them named.
    if (w->isWord(i, "natural") && w->keywordAt(i)) reportAll("*");
    if (w->isWord(i, "using") && w->isPunct(i + 1, '(') && !inUsing[i]) {
      auto close = w->matching(i + 1);
      for (size_t k = i + 2; k < (close ? *close : t.size()); ++k) inUsing[k] = true;
    }
  }
  auto partOf = [&](size_t i) { return w->isName(i) || w->isPunct(i, '*'); };
  for (size_t i = 0; i < t.size() && out.size() < kMostReported; ++i) {
    if (s.skip[i]) continue;
    if (w->isPunct(i, '*')) {
      if (i > 0 && (w->isPunct(i - 1, ',') || w->isWord(i - 1, "select") || w->isWord(i - 1, "distinct") ||
                    w->isWord(i - 1, "all"))) {
        reportAll("*");
      }
      continue;
    }
    if (!w->isName(i)) continue;
    if (w->isWord(i) && (w->keywordAt(i) || w->isPunct(i + 1, '('))) continue;
    // A qualified reference; SQLite reads a string literal on either side of the dot as a name.
    if (w->isPunct(i + 1, '.') && partOf(i + 2)) {
      size_t last = i;
      while (w->isPunct(last + 1, '.') && partOf(last + 2)) {
        last += 2;
        if (w->isPunct(last, '*')) break;
      }
      std::string qualifier = nameOf(t[last - 2]);
      std::string col = w->isPunct(last, '*') ? "*" : nameOf(t[last]);
      auto q = s.qualifiers.find(qualifier);
      if (q == s.qualifiers.end()) {
        reportAll(col);
      } else if (heldQualified.emplace(qualifier, col).second) {
        for (const auto& table : q->second) report(table, col);
      }
      i = last;
      continue;
    }
    // A string literal elsewhere is a value, but in USING (...) it names a column.
    if (!w->isWord(i)) {
      if (inUsing[i]) reportAll(nameOf(t[i]));
      continue;
    }
    // An unqualified column, also a word followed by "." and a token that cannot continue a
    // name: held against every limited table, which never lets a read pass unseen.
    if (aliasRefs[i]) continue;
    reportAll(bare(t[i].text));
  }
  return std::vector<std::string>(out.begin(), out.end());
}

}  // namespace halvarine::sqlcheck
