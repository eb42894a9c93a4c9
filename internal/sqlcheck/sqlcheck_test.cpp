/*
 * Runs the checker's four functions on fixed queries and compares what comes back with literal
 * expectations. The larger tests are tables: a row holds a query, the expected list as one
 * comma-joined string and a refusal text, and an empty refusal text selects the branch that
 * expects success. Refusals are compared as whole strings, so their wording is part of what is
 * fixed here, and so is the order of the returned lists. The tests share no state; the allowances
 * they pass to CheckColumns are local to each test.
 */
#include "internal/sqlcheck/sqlcheck.h"

#include <gtest/gtest.h>

#include <map>

namespace halvarine::sqlcheck {
namespace {

// Flattens a result so that a row can state it as a plain string. The order is kept, not sorted
// here, so a list that came back unsorted or with a repeat fails the comparison: {"a", "b"} gives
// "a,b", and an empty list gives "".
std::string join(const std::vector<std::string>& v) {
  std::string out;
  // The separator goes before an element, and only once something has been written, so there is no
  // leading or trailing comma.
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(Lex, TokenKindsAndTexts) {
  // One query packs in the forms that are easy to split wrongly: a doubled quote inside a quoted
  // name and inside a string, a space inside brackets, an exponent, and a dollar sign within a
  // word. The newline matters, since it ends the "--" comment; without it WHERE and the rest would
  // be swallowed.
  auto t = lex("SELECT \"Na\"\"me\", [Grp X], `b`, 'it''s', 1.5e3, x$1 FROM t -- note\n/* c */ WHERE a<=b");
  ASSERT_TRUE(t) << t.error().text();
  // Neither comment leaves a token, so "t" is followed directly by "where". The operator in "a<=b"
  // comes out as two punctuation tokens, so code that walks the tokens cannot expect "<=" as one.
  std::vector<token> want = {
      {tokKind::word, "select"}, {tokKind::word, "\"Na\"\"me\""},
      {tokKind::punct, ","},     {tokKind::word, "[Grp X]"},
      {tokKind::punct, ","},     {tokKind::word, "`b`"},
      {tokKind::punct, ","},     {tokKind::literal, "'it''s'"},
      {tokKind::punct, ","},     {tokKind::literal, "1.5e3"},
      {tokKind::punct, ","},     {tokKind::word, "x$1"},
      {tokKind::word, "from"},   {tokKind::word, "t"},
      {tokKind::word, "where"},  {tokKind::word, "a"},
      {tokKind::punct, "<"},     {tokKind::punct, "="},
      {tokKind::word, "b"},
  };
  // Uses token's defaulted equality, so the kind has to match as well as the text.
  EXPECT_EQ(*t, want);
}

TEST(Bare, QuotesAndCase) {
  EXPECT_EQ(bare("\"Users\""), "users");
  EXPECT_EQ(bare("[My Table]"), "my table");
  // Only the outer pair is removed. A doubled quote inside the name is not collapsed to one, so
  // both characters remain.
  EXPECT_EQ(bare("`A\"\"B`"), "a\"\"b");
  // A lone quote has no closing partner to strip and comes back unchanged.
  EXPECT_EQ(bare("\""), "\"");
  EXPECT_EQ(bare("Plain"), "plain");
  // ASCII letters only, as SQLite folds: KELVIN SIGN and U+0130 stay as they are.
  EXPECT_EQ(bare("\"\xe2\x84\xaa"
                 "IND\""),
            "\xe2\x84\xaa"
            "ind");
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the D would become part of the escape after \xc4.
  EXPECT_EQ(bare("[\xc4\xb0"
                 "D]"),
            "\xc4\xb0"
            "d");
}

// Check: each query with either the tables it reads or the refusal text.
TEST(Check, AcceptsAndRefuses) {
  struct testCase {
    std::string query;
    std::string tables;  // joined with ","; ignored when err is set
    // Empty means the query must be accepted. Otherwise it is the complete text of the refusal,
    // including a prefix such as "FROM: ".
    std::string err;
  };
  // The rows on common table expressions fix the scope rules. A name hides a real table only where
  // it is visible: in "with r(n) as (... from r)" without RECURSIVE, the inner r is the real
  // table, so "r" is reported, while with RECURSIVE nothing is. A body does not see a later name,
  // so b is reported in "with a as (select * from b), b as (...)". A qualified name such as main.t
  // goes past the expression to the table. Likewise, "replace" is refused as a statement but
  // accepted as a function call.
  std::vector<testCase> cases = {
      // statements
      {"SELECT 1;", "", ""},
      {"select 1;;", "", "only one statement is allowed"},
      {";", "", "empty query"},
      {"", "", "empty query"},
      {"  -- only a comment", "", "empty query"},
      {"/* only a comment */", "", "empty query"},
      {"select * from t; delete from t", "", "only one statement is allowed"},
      {"with x as (select 1) delete from t", "", "DELETE is not allowed in a read-only query"},
      {"with x as (select 1) replace into t values (1)", "", "REPLACE is not allowed in a read-only query"},
      {"select replace(name, 'a', 'b') from t", "t", ""},
      {"select 'delete' from t", "t", ""},
      {"select \"drop\" from t", "t", ""},
      {"values (1)", "", "a query must begin with SELECT or WITH"},
      {"\"select\" 1", "", "a query must begin with SELECT or WITH"},
      {"pragma table_info(x)", "", "a query must begin with SELECT or WITH"},
      {"select 1 union select 2; ", "", ""},
      {"select * from t where a = 1 or pragma = 2", "", "PRAGMA is not allowed in a read-only query"},
      {"SELECT * FROM t; ATTACH 'x' AS y", "", "only one statement is allowed"},
      // lexing
      {"select /* open", "", "unterminated comment"},
      {"select 'open", "", "unterminated string or identifier"},
      {"select \"open", "", "unterminated string or identifier"},
      {"select `open", "", "unterminated string or identifier"},
      {"select [open", "", "unterminated identifier"},
      {"select caf\xc3\xa9 from t", "", "character U+00E9 is not allowed outside a string or a quoted name"},
      {"select 'caf\xc3\xa9' from t", "t", ""},
      {"select \"caf\xc3\xa9\" from t", "t", ""},
      {"select 1\x01", "", "character U+0001 is not allowed outside a string or a quoted name"},
      {"select 1 \xf0\x9f\x98\x80", "", "character U+1F600 is not allowed outside a string or a quoted name"},
      {"select 1 \xff", "", "character U+FFFD is not allowed outside a string or a quoted name"},
      // tables
      {"select * from Users u join [Groups] g on u.gid = g.gid", "groups,users", ""},
      {"select * from other.users", "users", ""},
      {"select * from \"Main\".\"Users\"", "users", ""},
      {"select * from a, b left join c on a.x = c.x", "a,b,c", ""},
      {"select * from a where x in (select y from b) and z in c", "a,b,c", ""},
      {"select x from t where y in u", "t,u", ""},
      {"select * from (select * from inner_t) s join (a join b on a.i = b.i) on 1", "a,b,inner_t", ""},
      {"select (select count(*) from t2) from t1 order by 1", "t1,t2", ""},
      {"select * from processes p, (select 1), users", "processes,users", ""},
      {"select * from b, b", "b", ""},
      // common table expressions
      {"with t as (select 1) select * from t", "", ""},
      {"with recursive r(n) as (select 1 union all select n+1 from r) select n from r", "", ""},
      {"with r(n) as (select 1 union all select n+1 from r) select n from r", "r", ""},
      {"with a as (select * from b), b as (select 1) select * from a", "b", ""},
      {"with a as (select 1), b as (select * from a) select * from b", "", ""},
      {"with a as materialized (select 1) select * from a", "", ""},
      {"with a as not materialized (select 1) select * from a", "", ""},
      {"with t as (select 1) select * from main.t", "t", ""},
      {"with t as (select 1) select * from x where y in t", "x", ""},
      {"with", "", "WITH must be followed by a name"},
      {"with select as (select 1) select 1", "", "WITH must be followed by a name"},
      {"with 'a' as (select 1) select 1", "", "WITH must be followed by a name"},
      {"with a(x as (select 1) select 1", "", "unbalanced parenthesis in WITH"},
      {"with A (select 1) select 1", "", "WITH a: AS expected"},
      {"with a as select 1", "", "WITH a: a parenthesised query expected"},
      {"with a as (select 1 select 1", "", "unbalanced parenthesis in WITH"},
      // functions
      {"select readfile('x')", "", "function readfile is not allowed"},
      {"select \"readfile\"('x')", "", "function \"readfile\" is not allowed"},
      {"select `ReadFile`('x')", "", "function `ReadFile` is not allowed"},
      {"select [readfile]('x')", "", "function [readfile] is not allowed"},
      {"select LOAD_EXTENSION('x')", "", "function load_extension is not allowed"},
      {"select readfile from t", "t", ""},
      {"select * from t where edit (1)", "", "function edit is not allowed"},
      {"select * from pragma_table_info('x')", "", "FROM: table-valued function \"pragma_table_info\" is not allowed"},
      {"select * from a join json_each(x)", "", "JOIN: table-valued function \"json_each\" is not allowed"},
      {"select * from x where y in json_each(z)", "", "IN: table-valued function \"json_each\" is not allowed"},
      {"select * from", "", "FROM: a table name is expected"},
      {"select * from select", "", "FROM: a table name is expected"},
      {"select * from 'lit'", "", "FROM: a table name is expected"},
      {"select * from main.", "", "FROM: a table name is expected"},
      {"select * from t join", "", "JOIN: a table name is expected"},
      {"select * from (a", "", "FROM: unbalanced parenthesis"},
      {"select * from t join (select 1", "", "JOIN: unbalanced parenthesis"},
      {"select * from t where x in", "", "IN: a table name is expected"},
      {"select * from t where x in 5", "", "IN: a table name is expected"},
      {"select * from t where x in main.", "", "IN: a table name is expected"},
      // the first problem in token order wins
      {"select readfile(1) from pragma_x()", "", "function readfile is not allowed"},
      {"select * from pragma_x() where readfile(1)", "", "FROM: table-valued function \"pragma_x\" is not allowed"},
  };
  for (const auto& c : cases) {
    // The failure messages carry the query, as nothing else tells which row went wrong.
    auto r = Check(c.query);
    if (c.err.empty()) {
      // An ASSERT, because the next line dereferences the result. It leaves the whole test on
      // failure, so later rows are not run, whereas a failed EXPECT lets the loop go on. The error
      // text is read only when the assertion fails, which is when there is an error to read.
      ASSERT_TRUE(r) << c.query << ": " << r.error().text();
      EXPECT_EQ(join(*r), c.tables) << c.query;
    } else {
      // The mirror case: the message dereferences the result only if the query was wrongly
      // accepted, and then it does hold a list.
      ASSERT_FALSE(r) << c.query << " read " << join(*r);
      EXPECT_EQ(r.error().text(), c.err) << c.query;
    }
  }
}

// The clause prefix seen in the table above is added by wrapping: the outer error names the
// clause, and its cause keeps the inner text without "FROM: ".
TEST(Check, WrappedRefusalsKeepTheirCause) {
  auto r = Check("select * from json_each('[1]')");
  ASSERT_FALSE(r);
  // Must stop the test on null, since the cause is dereferenced next.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "table-valued function \"json_each\" is not allowed");
}

// CheckColumns with users limited to uid and name, groups limited to gid, other tables free.
TEST(CheckColumns, ReportsReadsOutsideTheAllowance) {
  // The keys are bare lower-case names, the form in which tables are reported, so the lookup below
  // needs no folding.
  std::map<std::string, std::set<std::string>> limits = {{"users", {"uid", "name"}}, {"groups", {"gid"}}};
  // Captures the map by reference, so the map has to outlive every call; both live until the end
  // of the test.
  allowanceFn allow = [&](std::string_view t) {
    // This map's find takes its own key type, hence the string built from the view.
    auto it = limits.find(std::string(t));
    // A default allowance has limited set to false, which is how processes, mounts and other
    // unlisted tables stay free.
    if (it == limits.end()) return columnAllowance{};
    return columnAllowance{true, it->second};
  };
  struct testCase {
    std::string query;
    std::string outside;
    std::string err;
  };
  // An alias leads to its own table, but an unknown qualifier is held against the limited tables
  // read: "x.name" over users and groups gives "groups.name", since users allows name and groups
  // does not. A result alias is excused only as a plain ORDER BY term: "order by shell" passes
  // after "name as shell", but "shell + 0" is reported as users.shell. NATURAL JOIN counts as
  // reading all columns of both sides, and "*" sorts before letters, so "groups.*" precedes
  // "groups.name".
  std::vector<testCase> cases = {
      {"select name from users", "", ""},
      {"select * from users", "users.*", ""},
      {"select count(*) from users", "", ""},
      {"select u.shell from users u", "users.shell", ""},
      {"select u.* from users as u", "users.*", ""},
      {"select users.uid, main.users.name from main.users", "", ""},
      {"select name as n from users order by n", "", ""},
      {"select name as n from users where n = 1", "users.n", ""},
      {"select uid from users order by (shell)", "users.shell", ""},
      {"select gid from users join groups using (gid)", "users.gid", ""},
      {"select * from users where uid in admins", "",
       "a parenthesised table list or IN <table> cannot be used with a table whose columns are limited"},
      {"select * from (users, processes)", "",
       "a parenthesised table list or IN <table> cannot be used with a table whose columns are limited"},
      {"select * from (processes, mounts) where pid in listening_ports", "", ""},
      {"select pid, cmdline from processes", "", ""},
      {"select x.shell from users u", "users.shell", ""},
      {"select x.name from users u join groups g", "groups.name", ""},
      {"select p.cmdline, u.name from processes p join users u on p.uid = u.uid", "", ""},
      {"select g.gid, u.gid from users u join groups g on g.gid = u.gid", "users.gid", ""},
      {"with c(a) as (select uid from users) select a from c", "users.a", ""},
      {"with c(a) as (select uid from users) select a from c order by a", "users.a", ""},
      {"with c as (select shell from users) select c.x from c", "users.shell", ""},
      {"select s.x from (select uid from users) s", "", ""},
      {"select distinct * from groups", "groups.*", ""},
      {"select count(all *) from groups", "groups.*", ""},
      {"select case when uid > 0 then 'user' else 'root' end from users", "", ""},
      {"select cast(uid as text) from users", "", ""},
      {"select \"Name\", [UID] from users", "", ""},
      {"select name from users u where u.'shell' = 1", "users.shell", ""},
      {"select 'u'.\"shell\" from users u", "users.shell", ""},
      {"select name from users natural join groups", "groups.*,groups.name,users.*", ""},
      {"select name as shell from users order by shell", "", ""},
      {"select name as shell from users order by shell + 0", "users.shell", ""},
      {"select name as n, (select uid as x from users) from users order by x", "users.x", ""},
      {"select readfile(x) from users", "", "function readfile is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = CheckColumns(c.query, allow);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.query << ": " << r.error().text();
      // An empty expectation here means that nothing lies outside the allowance, not that the
      // query reads no table.
      EXPECT_EQ(join(*r), c.outside) << c.query;
    } else {
      ASSERT_FALSE(r) << c.query << " gave " << join(*r);
      EXPECT_EQ(r.error().text(), c.err) << c.query;
    }
  }
}

TEST(CheckColumns, UnlimitedTablesAreNotExamined) {
  allowanceFn none = [](std::string_view) { return columnAllowance{}; };
  // The first two forms are refused outright once a limited table is involved, and the third would
  // give "users.*". With no limits all three must succeed with an empty list.
  for (std::string q : {"select * from (a, b)", "select x from t where y in u", "select * from users"}) {
    auto r = CheckColumns(q, none);
    ASSERT_TRUE(r) << q << ": " << r.error().text();
    EXPECT_TRUE(r->empty()) << q;
  }
  // An allowance that limits a table to nothing refuses every column it names.
  allowanceFn nothing = [](std::string_view) { return columnAllowance{true, {}}; };
  // The flag decides, not the set: this allowance and the default one both hold no columns, yet
  // here both a and b are reported.
  auto r = CheckColumns("select a, b from t", nothing);
  ASSERT_TRUE(r);
  EXPECT_EQ(join(*r), "t.a,t.b");
}

}  // namespace
}  // namespace halvarine::sqlcheck
