// The SQL checker against what it guards: SQLite itself. Two fixtures hold the same tables and
// differ only in the columns a grant withholds, whose cells hold marker values that sort in
// opposite orders. A query the checker admits must answer the same over both and show no marker
// of the second; a query that reads a withheld column, named or not, answers differently and must
// be refused. Each case also says whether SQLite, left alone, would leak through it, so that the
// table shows every refusal it asks for is a real read and not a guess.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/sqlcheck/sqlcheck.h"

namespace halvarine::sqlcheck {
namespace {

// users is limited to uid and name, links to id and label, kw (whose columns are named as
// keywords of SQLite's are) to id; groups and probe are granted whole.
// probe holds the first fixture's withheld values, as a query that guesses them would.
const char* kSchema = R"(
create table users(uid integer, name text, shell text, gid text);
create table links(id integer, label text, target text);
create table groups(gid text, gname text);
create table probe(shell text, target text, gid text, tag text);
create table kw(id integer, "first" text, "desc" text, "match" text, "end" text, "offset" text, "left" text,
                "row" text, "with" text, "by" text, "lateral" text, "true" text, "rows" text, "current" text,
                "nulls" text, "indexed" text, "unbounded" text, "partition" text);
insert into groups values ('A-gid-1', 'staff'), ('A-gid-2', 'wheel');
insert into probe values ('A-shell-1', 'A-target-1', 'A-gid-1', 'p1'), ('A-shell-2', 'A-target-2', 'A-gid-2', 'p2');
)";
const char* kFixtureA = R"(
insert into users values (1, 'alice', 'A-shell-1', 'A-gid-1'), (2, 'bob', 'A-shell-2', 'A-gid-2'),
                         (3, 'carol', 'A-shell-3', 'A-gid-3');
insert into links values (1, 'one', 'A-target-1'), (2, 'two', 'A-target-2');
insert into kw values (1, 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1', 'A-1'),
                      (2, 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2', 'A-2');
)";
const char* kFixtureB = R"(
insert into users values (1, 'alice', 'B-shell-9', 'B-gid-9'), (2, 'bob', 'B-shell-8', 'B-gid-8'),
                         (3, 'carol', 'B-shell-7', 'B-gid-7');
insert into links values (1, 'one', 'B-target-9'), (2, 'two', 'B-target-8');
insert into kw values (1, 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9', 'B-9'),
                      (2, 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8', 'B-8');
)";
const std::string kMarkerB = "B-";

class fixture {
 public:
  explicit fixture(const char* rows) {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) return;
    ok_ = exec(kSchema) && exec(rows);
  }
  ~fixture() { sqlite3_close(db_); }
  bool ok() const { return ok_; }

  struct answer {
    bool ok = false;
    std::string text;  // the rows, one a line, cells joined with "|"; or SQLite's error
    bool operator==(const answer&) const = default;
  };
  answer run(const std::string& q) {
    answer a;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, q.c_str(), int(q.size()), &st, nullptr) != SQLITE_OK) {
      a.text = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      return a;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* v = sqlite3_column_text(st, c);
        a.text += (c ? "|" : "") + std::string(v ? reinterpret_cast<const char*>(v) : "NULL");
      }
      a.text += "\n";
    }
    a.ok = rc == SQLITE_DONE;
    if (!a.ok) a.text = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return a;
  }

 private:
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

// What a grant that names these tables, with users, links and kw limited, makes of the query:
// empty when admitted, else the refusal or the columns read outside.
std::string verdict(const std::string& q) {
  static const std::map<std::string, std::set<std::string>> limits = {
      {"users", {"uid", "name"}}, {"links", {"id", "label"}}, {"kw", {"id"}}};
  static const std::set<std::string> granted = {"users", "links", "groups", "probe", "kw"};
  auto tables = Check(q);
  if (!tables) return tables.error().text();
  for (const auto& t : *tables)
    if (!granted.contains(t)) return "reads table " + t;
  auto outside = CheckColumns(q, [](std::string_view t) {
    auto it = limits.find(std::string(t));
    return it == limits.end() ? columnAllowance{} : columnAllowance{true, it->second};
  });
  if (!outside) return outside.error().text();
  std::string out;
  for (const auto& c : *outside) out += (out.empty() ? "" : ",") + c;
  return out;
}

std::string nested(size_t depth, const std::string& inner) {
  return std::string(depth, '(') + inner + std::string(depth, ')');
}

struct row {
  std::string query;
  std::string want;    // the verdict: "" admitted; else the refusal or the columns outside
  bool leaks = false;  // SQLite alone answers the two fixtures differently or shows a marker
};

TEST(Differential, AdmittedQueriesReadNothingWithheldAndRefusedOnesWould) {
  fixture a(kFixtureA), b(kFixtureB);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string kelvin = "\xe2\x84\xaa", dottedI = "\xc4\xb0";  // U+212A, U+0130
  const std::string tableList =
      "a parenthesised table list or IN <table> cannot be used with a table whose columns are limited";
  std::vector<row> rows = {
      // Reads within the grant.
      {"select name from users", ""},
      {"select uid, name from users where uid > 1 order by name desc", ""},
      {"select count(*) from users", ""},
      {"select name as n from users order by n", ""},
      {"select name as shell from users order by shell desc", ""},
      {"select name as \"Shell\" from users order by shell collate nocase nulls last", ""},
      {"select u.name, g.gname from users u join groups g on u.uid = length(g.gname)", ""},
      {"select l.label, p.target from links l join probe p on p.tag = 'p' || l.id", ""},
      {"select * from groups natural join probe", ""},
      {"select * from (groups, probe)", ""},
      {"select name from users where uid in (select length(g.gname) from groups g)", ""},
      {"with t as (select 1 as x) select x from t", ""},
      {"with recursive r(n) as (select 1 union all select n + 1 from r where n < 3) select n from r", ""},
      {"with \"lin" + kelvin + "s\"(x) as (select 1) select x from \"lin" + kelvin + "s\"", ""},
      {"select 'shell', \"name\" from users", ""},
      {"select " + nested(kMaxNesting, "1"), ""},
      {"select name from users where " + nested(kMaxNesting - 1, "uid = 1"), ""},
      // The Part's own cases.
      {"select * from users", "users.*", true},
      {"select u.shell from users u", "users.shell", true},
      {"select gid from users join groups using (gid)", "users.gid", true},
      {"select * from users where uid in groups", tableList},
      {"select * from Users u join [Groups] g on u.gid = g.gid", "users.*,users.gid", true},
      {"select name from users where shell = 'A-shell-1'", "users.shell", true},
      {"select name from users order by shell", "users.shell", true},
      {"select name from users group by name having max(shell) > 'A-shell-2'", "users.shell", true},
      {"select * from (users, probe)", tableList, true},
      {"select readfile('/etc/hostname')", "function readfile is not allowed"},
      {"select * from pragma_table_info('users')", "FROM: table-valued function \"pragma_table_info\" is not allowed"},
      {"select 1; select shell from users", "only one statement is allowed"},
      // A quoted CTE name that only full Unicode case folding makes a table's name: SQLite folds
      // ASCII only, so the query reads the real table.
      {"with \"lin" + kelvin + "s\" as (select 1 as id, 'x' as label, 'y' as target) select target from links",
       "links.target", true},
      {"with \"l" + dottedI + "nks\" as (select 1 as target) select target from links", "links.target", true},
      // String literals that SQLite reads as names.
      {"select 'users'.'shell' from users", "users.shell", true},
      {"select 'u'.'shell' from users u", "users.shell", true},
      {"select name from users u where u.'shell' = 'A-shell-1'", "users.shell", true},
      {"select 'users'.* from users", "users.*", true},
      // Joins on a withheld column that never name it.
      {"select name from users natural join probe", "users.*", true},
      {"select label from links natural join probe", "links.*", true},
      {"select users.name from users join probe using (shell)", "users.shell", true},
      {"select users.name from users join probe using ('shell')", "users.shell", true},
      // ORDER BY of a name that is an alias only somewhere else: SQLite sorts by the column.
      {"select name from users as shell order by shell", "users.shell", true},
      {"with c(shell) as (select 1) select name from users order by shell", "users.shell", true},
      {"select name, (select 1 as shell) from users order by shell", "users.shell", true},
      {"select uid as shell, rank() over (order by shell) from users", "users.shell", true},
      // (The window's name is held against the table too: a word the checker cannot place.)
      {"select uid as shell, rank() over w from users window w as (order by shell)", "users.shell,users.w", true},
      // In an expression SQLite takes the column before the alias.
      {"select name as shell from users order by shell || ''", "users.shell", true},
      // Keywords that SQLite also takes as names: a column may be called "first" or "left".
      {"select first from kw", "kw.first", true},
      {"select id from kw order by desc", "kw.desc", true},
      {"select id from kw where match > 'B'", "kw.match", true},
      {"select case when id > 0 then end end from kw", "kw.end", true},
      {"select id from kw k where k.id = 1 or offset like 'B%'", "kw.offset", true},
      {"select left, row, with, by from kw", "kw.by,kw.left,kw.row,kw.with", true},
      {"select lateral from kw", "kw.lateral", true},
      {"select true from kw", "kw.true", true},
      // ... also where a keyword of the same name could stand, but not there. (The aliases that
      // follow are held as names too: a refusal too many, never a read unseen.)
      {"select max(with) from kw", "kw.with", true},
      {"select max(with collate nocase) from kw", "kw.with", true},
      {"select id from kw where rows between 'B' and 'C'", "kw.rows", true},
      {"select current row from kw", "kw.current,kw.row", true},
      {"with c as (select current row from kw) select c.row from c", "kw.current,kw.row", true},
      {"select nulls first from kw", "kw.first,kw.nulls", true},
      {"select indexed by from kw", "kw.by,kw.indexed", true},
      {"select unbounded preceding from kw", "kw.preceding,kw.unbounded", true},
      {"select partition by from kw", "kw.by,kw.partition", true},
      {"select id from kw where not indexed > 'B'", "kw.indexed", true},
      {"select id from kw order by id desc nulls last limit 1 offset 1", ""},
      {"select id, rank() over (partition by id order by id rows between unbounded preceding and current row) from kw",
       ""},
      {"select count(*) filter (where uid > 1) over () from users", ""},
      {"select name from users where name not like 'a%' and name glob '*' order by name collate nocase desc", ""},
      {"select case when uid > 1 then name else 'x' end from users u left outer join groups g on g.gname = u.name", ""},
      // Nesting beyond the bound is refused, however deep.
      {"select " + nested(kMaxNesting + 1, "1"), "parentheses nested deeper than 64"},
      {"select * from " + nested(50000, "users"), "parentheses nested deeper than 64"},
      {"select * from users where " + nested(30000, "uid = 1"), "parentheses nested deeper than 64"},
  };
  for (const auto& r : rows) {
    std::string shown = r.query.size() > 120 ? r.query.substr(0, 120) + "..." : r.query;
    SCOPED_TRACE(shown);
    EXPECT_EQ(verdict(r.query), r.want);
    if (r.query.size() > 4096) continue;  // beyond what SQLite's own parser takes
    auto ra = a.run(r.query), rb = b.run(r.query);
    bool leaked = ra != rb || rb.text.find(kMarkerB) != std::string::npos;
    EXPECT_EQ(leaked, r.leaks) << "A:\n" << ra.text << "B:\n" << rb.text;
    // An admitted case that SQLite refuses would show nothing.
    if (r.want.empty()) {
      EXPECT_TRUE(ra.ok) << ra.text;
    }
  }
}

// Every admitted combination of a few result columns, joins and orderings answers the same over
// both fixtures: what the table above does by hand, over the forms a centre is likely to send.
TEST(Differential, GeneratedQueriesThatPassNeverLeak) {
  fixture a(kFixtureA), b(kFixtureB);
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<std::string> columns = {"name",    "uid",       "shell",         "u.name",     "u.shell",
                                      "*",       "u.*",       "name as shell", "uid as gid", "count(*)",
                                      "'shell'", "\"shell\"", "g.gname"};
  std::vector<std::string> sources = {"users u",
                                      "users u join groups g on g.gname = u.name",
                                      "users u join groups g using (gid)",
                                      "users u natural join groups g",
                                      "users u left join groups g on g.gid = u.gid",
                                      "users as g join groups as u on 1"};
  std::vector<std::string> tails = {"",
                                    " order by 1",
                                    " order by shell",
                                    " order by gid",
                                    " order by name",
                                    " where uid > 1",
                                    " where shell > 'A'",
                                    " group by name",
                                    " limit 1"};
  int admitted = 0;
  for (const auto& c : columns) {
    for (const auto& s : sources) {
      for (const auto& t : tails) {
        std::string q = "select " + c + " from " + s + t;
        if (!verdict(q).empty()) continue;
        auto ra = a.run(q), rb = b.run(q);
        if (!ra.ok && !rb.ok) continue;
        ++admitted;
        EXPECT_EQ(ra, rb) << q;
        EXPECT_EQ(rb.text.find(kMarkerB), std::string::npos) << q << ":\n" << rb.text;
      }
    }
  }
  EXPECT_GT(admitted, 20);
}

}  // namespace
}  // namespace halvarine::sqlcheck
