// The read-only SQL checker: judges a query that the centre wants run through osquery before it
// runs. It works on tokens, not on a grammar of the dialect, and where it cannot tell it reports
// rather than lets pass. Every function is pure and may run on any thread.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvarine::sqlcheck {

enum class tokKind { word, punct, literal };

// An unquoted word is kept in lower case; a quoted or bracketed word keeps its quotes and case;
// a literal (a string in single quotes, a number) is kept as written; punctuation is one
// character.
struct token {
  tokKind kind = tokKind::punct;
  std::string text;
  bool operator==(const token&) const = default;
};

base::Result<std::vector<token>> lex(std::string_view query);

// The deepest nesting of parentheses a query may have ("parentheses nested deeper than 64"):
// every walk stays linear and shallow whatever the centre sends.
inline constexpr size_t kMaxNesting = 64;
inline constexpr size_t kMostReported = 64;

// The tables a single read-only SELECT or WITH statement reads: bare names, each once, sorted in
// byte order; empty when it reads none.
base::Result<std::vector<std::string>> Check(std::string_view query);

// What a grant allows of one table: whether its columns are limited at all, and if so which
// (bare, lower case).
struct columnAllowance {
  bool limited = false;
  std::set<std::string> columns;
};
using allowanceFn = std::function<columnAllowance(std::string_view table)>;

// Every "table.column" the query reads outside the allowed columns of the limited tables it
// reads ("table.*" when it reads them all), each once, sorted in byte order. The list stops at
// kMostReported references: what a refusal needs to say, whatever the query holds.
base::Result<std::vector<std::string>> CheckColumns(std::string_view query, const allowanceFn& allowance);

// A quoted or bracketed name without its quotes, in lower case; any other text in lower case.
// Only ASCII letters are folded, as SQLite folds names.
std::string bare(std::string_view text);

}  // namespace halvarine::sqlcheck
