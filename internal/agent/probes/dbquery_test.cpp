/*
 * Tests the database query probes from their text checks up to observations emitted by runProbe.
 * The first groups need no server: they pass strings to the statement checks, the failure
 * classifier, the two row parsers and the client finder, and compare exact results. The fixtures
 * then send whole queries through dbAsk, to PostgreSQL and MariaDB on loopback and to a fake
 * PowerShell for SQL Server. Accounts and the ProgramFiles variable are process-wide state, so the
 * tests that change them put them back when they end.
 */
#include "internal/agent/probes/dbquery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/probes/dbservers_testutil.h"
#include "internal/agent/probes/probes_testutil.h"
#include "internal/agent/probes/runner.h"
#include "internal/base/mutex.h"
#include "internal/platform/process.h"
#include "internal/platform/systemfakes_testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Covers the check that dbQueryCheck makes on a statement's text alone. An empty refusal means
// that the statement may be sent.
TEST(DBGuardTest, Statements) {
  struct guardCase {
    std::string statement, refusal;
  };
  // "SELECT " is 7 bytes, so 3993 more make exactly 4000, the longest statement accepted; one
  // further byte is refused.
  const std::string longest = "SELECT " + std::string(3993, '1');
  // The first word must match as a whole, in either case and after leading whitespace, so
  // "SELECTED 1" fails. A column named authentication_string passes where it is compared (=, <>,
  // != or IS NULL, with or without a space), but one uncompared use in the select list refuses the
  // statement even when another use is a comparison.
  const guardCase cases[] = {
      {"", "the query is empty or longer than 4000 bytes"},
      {longest, ""},
      {longest + "1", "the query is empty or longer than 4000 bytes"},
      {" \n\tselect 1", ""},
      {"WITH a AS (SELECT 1) SELECT * FROM a", ""},
      {"show databases", ""},
      {"EXPLAIN SELECT 1", "the query does not start with SELECT, SHOW or WITH"},
      {"SELECTED 1", "the query does not start with SELECT, SHOW or WITH"},
      {"SELECT 1;", R"(the query contains ";")"},
      {"SELECT a info FROM t", R"(the query contains "info")"},
      {"SELECT authentication_string FROM mysql.user",
       "the query reads authentication_string; it may only be compared"},
      {"SELECT user FROM mysql.user WHERE authentication_string = '' OR authentication_string IS NULL", ""},
      {"SELECT user FROM mysql.user WHERE authentication_string<>'' AND authentication_string != 'x'", ""},
      {"SELECT authentication_string, user FROM u WHERE authentication_string = ''",
       "the query reads authentication_string; it may only be compared"},
      {"SELECT 1 -- x", R"(the query contains "--")"},
      {"SELECT pg_sleep(10)", R"(the query contains "pg_sleep")"},
      {"SELECT * FROM pg_stat_activity", ""},
      {"SELECT query FROM pg_stat_activity WHERE pg_stat_activity.query <> ''",
       R"(the query contains "pg_stat_activity.query")"},
      {"SELECT 1 WAITFOR DELAY '0:0:5'", R"(the query contains "waitfor")"},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", R"(the query contains "into outfile")"},
      {"SELECT * FROM OPENROWSET('x')", R"(the query contains "openrowset")"},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes, so that a failing 4000-byte case does not flood the output.
    SCOPED_TRACE(c.statement.substr(0, 80));
    EXPECT_EQ(dbQueryCheck(c.statement), c.refusal);
  }
}

// Covers the two dialect checks that dbAsk applies beyond the common one. T-SQL lets a second
// statement follow without a semicolon, so writing words have to be found anywhere outside quotes.
// The mysql client acts on backslash commands itself, before the server sees them.
TEST(DBGuardTest, TSQLWordsAndMySQLBackslashes) {
  struct wordCase {
    std::string statement, refusal;
  };
  // Words inside '...', "..." and [...] do not count, and a doubled closing mark keeps the quote
  // open: in [a]]b drop] the name ends at the last bracket, so drop is part of it. After 'it''s'
  // the string has ended, so drop is refused there. Matching is by whole word, which lets
  // "settings" and "created" pass.
  const wordCase tsql[] = {
      {"SELECT name FROM sys.databases", ""},
      {"SELECT 1 INSERT INTO t VALUES (1)", R"(the query contains "insert")"},
      {"SELECT 1 EXEC master.dbo.x", R"(the query contains "exec")"},
      {"select 1 execute ('x')", R"(the query contains "execute")"},
      {"SELECT 1 DECLARE @a int", R"(the query contains "declare")"},
      {"SELECT 1 SET NOCOUNT ON", R"(the query contains "set")"},
      {"SELECT 1 shutdown", R"(the query contains "shutdown")"},
      {"SELECT 'insert; drop' AS x, [update] FROM \"delete\"", ""},
      {"SELECT 'it''s' AS [a]]b drop], 2 AS y", ""},
      {"SELECT 'it''s' drop", R"(the query contains "drop")"},
      {"SELECT [a]] drop] FROM t", ""},
      {"SELECT settings, updated_at, created FROM t", ""},
      {"SELECT * INTO #x FROM t", R"(the query contains "into")"},
  };
  for (const auto& c : tsql) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(tsqlWordCheck(c.statement), c.refusal);
  }
  const std::string refused = "the query contains a backslash outside quotes, which the client reads as a command";
  // A backslash escapes the next character in '...' and "...", but not between backticks. In `a\`
  // the second backtick therefore closes the name, and the \g after it stands outside quotes and
  // is refused.
  const wordCase mysql[] = {
      {"SELECT 'a\\'b\\\\' AS x, \"c\\\"d\" AS `e\\f`", ""},
      {"SELECT 1 \\! id", refused},
      {"SELECT 1 \\g", refused},
      {"SELECT 'it''s' \\q", refused},
      {"SELECT `a\\` \\g", refused},
  };
  for (const auto& c : mysql) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(mysqlBackslashCheck(c.statement), c.refusal);
  }
}

// Each case ends before a server is needed. A bad port is reported in paramMessage with no reason
// code, while an unknown engine or a refused statement gives a reason code and an error.
TEST(DBAskTest, PortsEnginesAndRefusalsAskNothing) {
  struct askCase {
    std::string probe, params;
    std::string engine, paramMessage, reason, error;
  };
  // The ports sit just outside the range (0 and 65536) or are not plain digits; "+5" is refused
  // although a lenient number parser would take it. A probe name that fits no known pattern
  // becomes the engine name itself. The number 42 is not a string, so it counts as an empty query.
  const askCase cases[] = {
      {"win.pg_query", R"({"query":"SELECT 1","port":"0"})", "postgresql", R"(port "0" is not 1-65535)", "", ""},
      {"win.mysql_query", R"({"query":"SELECT 1","port":"65536"})", "mysql", R"(port "65536" is not 1-65535)", "", ""},
      {"win.mssql_query", R"({"query":"SELECT 1","port":"x1"})", "mssql", R"(port "x1" is not 1-65535)", "", ""},
      {"linux.db_query_postgresql", R"({"query":"SELECT 1","port":"+5"})", "postgresql", R"(port "+5" is not 1-65535)",
       "", ""},
      {"linux.db_query_oracle", R"({"query":"SELECT 1"})", "oracle", "", "capability_missing",
       R"(no reader for engine "oracle")"},
      {"other.probe", R"({"query":"SELECT 1"})", "other.probe", "", "capability_missing",
       R"(no reader for engine "other.probe")"},
      {"win.pg_query", R"({"query":"DELETE FROM t"})", "postgresql", "", "permission_boundary",
       "the query does not start with SELECT, SHOW or WITH"},
      {"win.pg_query", R"({"query":42})", "postgresql", "", "permission_boundary",
       "the query is empty or longer than 4000 bytes"},
      {"win.mysql_query", R"({"query":"SELECT 1 \\! id"})", "mysql", "", "permission_boundary",
       "the query contains a backslash outside quotes, which the client reads as a command"},
      {"win.mssql_query", R"({"query":"SELECT 1 DROP TABLE t"})", "mssql", "", "permission_boundary",
       R"(the query contains "drop")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe + " " + c.params);
    // The limits are 5 seconds, 1 MiB of output and 500 rows.
    auto a = dbAsk(base::context::background(), 5s, 1 << 20, 500,
                   testutil::probeItem("db-" + c.probe, c.probe, bj::parse(c.params).as_object()));
    EXPECT_EQ(a.engine, c.engine);
    EXPECT_EQ(a.paramMessage, c.paramMessage);
    EXPECT_EQ(a.result.reasonCode, c.reason);
    // The port cases leave error empty, so for them only the engine, the message and the empty
    // reason are compared.
    if (!c.error.empty()) {
      ASSERT_TRUE(a.result.err);
      EXPECT_EQ(a.result.err->text(), c.error);
    }
  }
}

// Maps what a client printed, how its run ended and whether time ran out to a reason code and a
// message.
TEST(DBFailureTest, Classification) {
  struct failureCase {
    std::string errOut;
    base::Status run;
    bool timedOut;
    std::string reason, message;
  };
  // Stands for a client that started and exited with a failure, unlike the fork/exec errors below,
  // where it never ran.
  auto exitErr = base::Status(base::fail(base::Error("exit status 2", platform::errExit())));
  // The client's text decides the reason where it is recognised; other text gives
  // source_unreadable. With no text the message comes from the run status, and a program that
  // cannot be started counts as not_found, even for EACCES. In the last case the spaces are
  // trimmed before the cut to 300 bytes: cutting first would leave 298 letters.
  const failureCase cases[] = {
      {"psql: error: FATAL:  password authentication failed for user \"m\"\n", exitErr, false, "access_denied",
       "psql: error: FATAL:  password authentication failed for user \"m\""},
      {"ERROR 1045 (28000): Access denied for user 'm'@'localhost'", exitErr, false, "access_denied", ""},
      {"FATAL:  role \"x\" does not exist", exitErr, false, "access_denied", ""},
      {"ERROR: must be superuser to read this", exitErr, false, "access_denied", ""},
      {"ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)", exitErr, false, "not_found", ""},
      {"psql: error: connection to server at \"127.0.0.1\", port 1 failed: Connection refused", exitErr, false,
       "not_found", ""},
      {"ERROR:  cannot execute INSERT in a read-only transaction", exitErr, false, "source_unreadable", ""},
      {"", exitErr, false, "source_unreadable", "exit status 2"},
      {"canceling statement", exitErr, true, "source_unreadable",
       "the query did not finish in time; canceling statement"},
      {"", base::Status(base::fail(base::Error::path("fork/exec", "/x/psql", ENOENT))), false, "not_found",
       "fork/exec /x/psql: no such file or directory"},
      {"", base::Status(base::fail(base::Error::path("fork/exec", "/x/psql", EACCES))), false, "not_found",
       "fork/exec /x/psql: permission denied"},
      {"  " + std::string(400, 'e') + "  ", exitErr, false, "source_unreadable", std::string(300, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errOut.substr(0, 60));
    auto r = dbFailure(c.errOut, c.run, c.timedOut);
    EXPECT_EQ(r.reasonCode, c.reason);
    ASSERT_TRUE(r.err);
    // An empty message in the table means that the client's text is expected back unchanged apart
    // from trimming.
    EXPECT_EQ(r.err->text(), c.message.empty() ? std::string(base::trimSpace(c.errOut)) : c.message);
    EXPECT_EQ(r.timedOut, c.timedOut);
    // A failure carries no rows and no identity, so it cannot pass for an answer.
    EXPECT_TRUE(r.rows.empty());
    EXPECT_TRUE(r.identity.empty());
  }
  // Both occurrences of the secret must go, not just the first.
  auto hidden = dbRefusal("access_denied", "user s3cr3t: s3cr3t refused").without("s3cr3t");
  EXPECT_EQ(hidden.err->text(), "user (hidden): (hidden) refused");
  // An empty password has to leave the text alone, since an empty search string would match at
  // each position.
  EXPECT_EQ(dbRefusal("x", "as is").without("").err->text(), "as is");
  // Quotes and backslashes take a backslash, the form a libpq connection string uses, rather than
  // the doubled quote of SQL.
  EXPECT_EQ(pgQuote("a'b\\c"), "'a\\'b\\\\c'");
}

// Covers the CSV reader, which takes names from the first line and turns each later record into
// name and value pairs.
TEST(DBRowsTest, CSV) {
  struct csvCase {
    std::string text;
    size_t limit;
    std::vector<probeRow> rows;
    bool truncated;
  };
  // A blank line is no row, a short record yields just the columns it has, and values beyond the
  // header are dropped. A quote inside an unquoted field is plain text, and a field left unclosed
  // runs to the end of the input, so cut output still parses. Truncation needs a row past the
  // limit: with limit 2, three rows set it and two rows do not.
  const csvCase cases[] = {
      {"", 5, {}, false},
      {"a,b\n", 5, {}, false},
      {"a,b\r\n1,2\r\n\r\n3,4\n", 5, {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}}, false},
      {"a,b\n\"x,\"\"y\"\"\",\"two\nlines\"\n", 5, {{{"a", "x,\"y\""}, {"b", "two\nlines"}}}, false},
      {"a,b,c\n1\n1,2,3,4\n", 5, {{{"a", "1"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}}, false},
      {"a\nsay \"hi\"\n\"lazy \"quote\"\n", 5, {{{"a", "say \"hi\""}}, {{"a", "lazy \"quote"}}}, false},
      {"a\n\"unclosed", 5, {{{"a", "unclosed"}}}, false},
      {"a\n1\n2\n3\n", 2, {{{"a", "1"}}, {{"a", "2"}}}, true},
      {"a\n1\n2\n", 2, {{{"a", "1"}}, {{"a", "2"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parseCSVRows(c.text, c.limit);
    EXPECT_EQ(p.rows, c.rows);
    EXPECT_EQ(p.truncated, c.truncated);
  }
}

// Covers the tab-separated batch output of the mysql client, where the special characters of a
// value arrive as backslash escapes.
TEST(DBRowsTest, MySQLBatch) {
  struct batchCase {
    std::string text;
    size_t limit;
    std::vector<probeRow> rows;
    bool truncated;
  };
  // The row line is 1,048,577 bytes, one more than 1 MiB. Reading ends there, so neither that line
  // nor "next" becomes a row.
  const std::string longLine = "a\n" + std::string((1 << 20) + 1, 'x') + "\nnext\n";
  const batchCase cases[] = {
      {"", 5, {}, false},
      {"a\tb\r\n1\t2\n", 5, {{{"a", "1"}, {"b", "2"}}}, false},
      {"a\tb\nx\\ty\\nz\\\\\\0\t\\q\n", 5, {{{"a", std::string("x\ty\nz\\\0", 7)}, {"b", "\\q"}}}, false},
      {"a\tb\n1\n1\t2\t3\n", 5, {{{"a", "1"}}, {{"a", "1"}, {"b", "2"}}}, false},
      {"a\n1\n2\n3", 2, {{{"a", "1"}}, {{"a", "2"}}}, true},
      {"a\nend\\", 5, {{{"a", "end\\"}}}, false},
      {longLine, 5, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto p = parseMySQLBatch(c.text, c.limit);
    EXPECT_EQ(p.rows, c.rows);
    EXPECT_EQ(p.truncated, c.truncated);
  }
}

// Versions have to compare as numbers: as text "9.6" would beat "16", and the oldest PostgreSQL
// would be picked.
TEST(DBClientTest, FindClientTakesTheHighestVersion) {
  testutil::fakeFileHost host;
  auto old = std::getenv("ProgramFiles");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("ProgramFiles", host.drive().win("Program Files").c_str(), 1);
  // Nothing is installed on the drive yet, and a client that is not found gives an empty path.
  EXPECT_EQ(findClient({"psql"}), "");
  for (const char* v : {"9.6", "15", "16", "10"})
    host.drive().write(std::string("Program Files/PostgreSQL/") + v + "/bin/psql.exe", "");
  host.drive().write("Program Files/MySQL/MySQL Server 8.0/bin/mysql.exe", "");
  host.drive().write("Program Files/MariaDB 10.11/bin/mysql.exe", "");
  host.drive().write("Program Files/MariaDB 9.5/bin/mysql.exe", "");
  host.drive().write("Program Files/MariaDB 11.4/bin/mariadb.exe", "");
  EXPECT_EQ(findClient({"psql"}), host.drive().win("Program Files\\PostgreSQL\\16\\bin\\psql.exe"));
  // The first pattern that finds the program decides, before a later pattern's newer version.
  EXPECT_EQ(findClient({"mysql", "mariadb"}),
            host.drive().win("Program Files\\MySQL\\MySQL Server 8.0\\bin\\mysql.exe"));
  // Of the three MariaDB folders only 11.4 holds mariadb.exe; the others hold mysql.exe.
  EXPECT_EQ(findClient({"mariadb"}), host.drive().win("Program Files\\MariaDB 11.4\\bin\\mariadb.exe"));
  // A variable that was unset is removed again, not left empty. The checks above are EXPECTs,
  // which do not leave the function, so a failure still reaches this point.
  if (kept) {
    ::setenv("ProgramFiles", kept->c_str(), 1);
  } else {
    ::unsetenv("ProgramFiles");
  }
}

// The real servers, started once for the suite, asked through Debian's clients.
class DBServerTest : public ::testing::Test {
 protected:
  // Starting a server is slow, so both are shared by the tests of the suite; a test must not rely
  // on state that another left in them.
  static void SetUpTestSuite() {
    pg_ = new testutil::loopbackDB("postgres");
    maria_ = new testutil::loopbackDB("mariadb");
  }
  static void TearDownTestSuite() {
    delete pg_;
    delete maria_;
  }
  // GoogleTest builds a new fixture for each test, so each starts with no accounts and no noted
  // refusals. TearDown uninstalls the source, so later tests do not see it.
  void SetUp() override { useDBAccounts(accounts_); }
  void TearDown() override { useDBAccounts(nullptr); }

  // Sends one query with a limit of 500 rows; budget is the number of output bytes allowed and
  // limit the time allowed.
  dbAnswer ask(const std::string& probe, const std::string& query, const std::string& port, int64_t budget = 1 << 20,
               base::duration limit = 5s) {
    bj::object params{{"query", query}, {"port", port}};
    return dbAsk(base::context::background(), limit, budget, 500, testutil::probeItem("db-" + probe, probe, params));
  }
  // The account name is "db/", the engine, a dash and the port, so MariaDB is held under "mysql".
  std::string pgAccount() const { return "db/postgresql-" + pg_->port; }
  std::string mariaAccount() const { return "db/mysql-" + maria_->port; }

  static testutil::loopbackDB* pg_;
  static testutil::loopbackDB* maria_;
  testutil::fakeFileHost host_;
  // Declared after host_ because it links the clients into that host's drive; it is also destroyed
  // first.
  testutil::programFilesTree tree_{host_.drive()};
  std::shared_ptr<testutil::heldAccounts> accounts_ = std::make_shared<testutil::heldAccounts>();
};
testutil::loopbackDB* DBServerTest::pg_ = nullptr;
testutil::loopbackDB* DBServerTest::maria_ = nullptr;

TEST_F(DBServerTest, PostgresAnswers) {
  // With no account held, PostgreSQL is asked as the agent's own role and the identity is "local".
  // The quoted value holds a comma and quotes, so it must survive the CSV form.
  auto local = ask("win.pg_query", "SELECT current_user AS who, 'a,\"b\"' AS quoted", pg_->port);
  // The error text is evaluated only if the assertion fails, so an answered result never has its
  // err read here.
  ASSERT_TRUE(local.result.answered()) << local.result.err->text();
  EXPECT_EQ(local.result.identity, "local");
  EXPECT_THAT(local.result.rows, ElementsAre(probeRow{{"who", "halvarine-agent"}, {"quoted", "a,\"b\""}}));

  accounts_->put(pgAccount(), pg_->text("user"), pg_->text("password"));
  // The same probe now logs in with the held account, and current_user confirms it from the
  // server's side.
  auto held = ask("win.pg_query", "SELECT current_user AS who", pg_->port);
  ASSERT_TRUE(held.result.answered()) << held.result.err->text();
  EXPECT_EQ(held.result.identity, "account");
  EXPECT_THAT(held.result.rows, ElementsAre(probeRow{{"who", pg_->text("user")}}));

  struct rowsCase {
    int n;
    size_t rows;
    bool truncated;
  };
  // Exactly 500 rows are complete; the 501st is what marks the answer as truncated.
  for (auto c : {rowsCase{500, 500, false}, rowsCase{501, 500, true}}) {
    auto a = ask("win.pg_query", "SELECT g FROM generate_series(1, " + std::to_string(c.n) + ") g", pg_->port);
    ASSERT_TRUE(a.result.answered());
    EXPECT_EQ(a.result.rows.size(), c.rows);
    EXPECT_EQ(a.result.truncated, c.truncated);
  }
  // A budget that cuts the output inside a quoted field still answers with the rows read.
  auto cut =
      ask("win.pg_query", "SELECT g, 'x,' || repeat('y', 40) AS t FROM generate_series(1, 100) g", pg_->port, 300);
  // A row takes about 47 bytes, so 300 bytes hold roughly six of the 100. The comma in 'x,' forces
  // quotes around the field, which is where the cut falls.
  ASSERT_TRUE(cut.result.answered());
  EXPECT_TRUE(cut.result.truncated);
  EXPECT_GT(cut.result.rows.size(), 2u);
  EXPECT_LT(cut.result.rows.size(), 100u);
  // Answered queries must not mark the account as refused.
  EXPECT_TRUE(accounts_->noted().empty());
}

TEST_F(DBServerTest, PostgresFailures) {
  // This passes the text check because it starts with WITH; the read-only transaction on the
  // server is what stops the INSERT.
  auto writes =
      ask("win.pg_query", "WITH w AS (INSERT INTO kyv_rows VALUES (1, 'x') RETURNING a) SELECT * FROM w", pg_->port);
  EXPECT_EQ(writes.result.reasonCode, "source_unreadable");
  EXPECT_THAT(writes.result.err->text(), HasSubstr("read-only transaction"));
  // The message is the server's own, so the statement timeout fired before the agent gave up on
  // the client.
  auto slow = ask("win.pg_query", "SELECT count(*) FROM generate_series(1, 100000000)", pg_->port, 1 << 20, 200ms);
  EXPECT_EQ(slow.result.reasonCode, "source_unreadable");
  EXPECT_THAT(slow.result.err->text(), HasSubstr("statement timeout"));
  auto closed = ask("win.pg_query", "SELECT 1", "1");
  EXPECT_EQ(closed.result.reasonCode, "not_found");

  // The password the server echoes (here as a column it does not know) is hidden.
  const std::string password = pg_->text("password");
  accounts_->put(pgAccount(), pg_->text("user"), password);
  auto echoed = ask("win.pg_query", "SELECT \"" + password + "\" FROM pg_class", pg_->port);
  EXPECT_EQ(echoed.result.reasonCode, "source_unreadable");
  EXPECT_THAT(echoed.result.err->text(), HasSubstr("column \"(hidden)\" does not exist"));
  EXPECT_THAT(echoed.result.err->text(), ::testing::Not(HasSubstr(password)));
  // The login worked and just the query failed, so the account is not noted as refused.
  EXPECT_TRUE(accounts_->noted().empty());

  accounts_->put(pgAccount(), pg_->text("user"), "wrong-" + password);
  auto refused = ask("win.pg_query", "SELECT 1", pg_->port);
  EXPECT_EQ(refused.result.reasonCode, "access_denied");
  EXPECT_THAT(refused.result.err->text(), HasSubstr("password authentication failed"));
  // A rejected login notes the account once, under the same name it was looked up by.
  EXPECT_THAT(accounts_->noted(), ElementsAre(pgAccount()));

  ::setenv("ProgramFiles", host_.drive().win("Nothing").c_str(), 1);
  // ProgramFiles now names a folder without clients, so this step comes last. The destructor of
  // tree_ restores the variable.
  auto missing = ask("win.pg_query", "SELECT 1", pg_->port);
  EXPECT_EQ(missing.result.reasonCode, "not_found");
  EXPECT_EQ(missing.result.err->text(), "the PostgreSQL client program (psql) is not on this server");
}

TEST_F(DBServerTest, MariaDB) {
  // Unlike PostgreSQL, MariaDB has no local identity to fall back on, so a missing account is
  // itself the refusal.
  auto none = ask("win.mysql_query", "SELECT 1", maria_->port);
  EXPECT_EQ(none.result.reasonCode, "access_denied");
  EXPECT_EQ(none.result.err->text(),
            "on Windows the agent asks mysql (port " + maria_->port +
                ") with a monitoring account; none has been entered in KYV for this server yet");

  accounts_->put(mariaAccount(), maria_->text("user"), maria_->text("password"));
  // The SQL escape makes a real tab, which the client prints escaped and the parser decodes again.
  // The sequence table gives 501 rows, one over the limit, and SQL NULL arrives as the text
  // "NULL".
  auto rows = ask("win.mysql_query", "SELECT 'a\\tb' AS tab, NULL AS n, seq FROM kyv.seq_1_to_501", maria_->port);
  ASSERT_TRUE(rows.result.answered()) << rows.result.err->text();
  EXPECT_EQ(rows.result.identity, "account");
  ASSERT_EQ(rows.result.rows.size(), 500u);
  EXPECT_TRUE(rows.result.truncated);
  EXPECT_EQ(rows.result.rows[0], (probeRow{{"tab", "a\tb"}, {"n", "NULL"}, {"seq", "1"}}));

  // Asks the server itself whether the session is read-only, rather than trying a write.
  auto readOnly = ask("win.mysql_query", "SELECT @@session.tx_read_only AS ro", maria_->port);
  ASSERT_TRUE(readOnly.result.answered());
  EXPECT_THAT(readOnly.result.rows, ElementsAre(probeRow{{"ro", "1"}}));

  accounts_->put(mariaAccount(), maria_->text("user"), "wrong");
  auto refused = ask("win.mysql_query", "SELECT 1", maria_->port);
  EXPECT_EQ(refused.result.reasonCode, "access_denied");
  EXPECT_THAT(refused.result.err->text(), HasSubstr("Access denied"));
  EXPECT_THAT(accounts_->noted(), ElementsAre(mariaAccount()));

  ::setenv("ProgramFiles", host_.drive().win("Nothing").c_str(), 1);
  auto missing = ask("win.mysql_query", "SELECT 1", maria_->port);
  EXPECT_EQ(missing.result.reasonCode, "not_found");
  EXPECT_EQ(missing.result.err->text(), "the MySQL / MariaDB client program is not on this server");
}

// Follows a query through runProbe to the emitted observation, the noted limits and the log.
TEST_F(DBServerTest, ProbeItems) {
  // Returns a reference to the newest observation, so the tests read what they need from it before
  // the next run adds another.
  auto run = [&](const std::string& query) -> const observationV2& {
    bj::object params{{"query", query}, {"port", pg_->port}};
    runProbe(host_, base::context::background(), testutil::probeItem("db-win.pg_query", "win.pg_query", params),
             testutil::grantsOf({}));
    return host_.emitted.back();
  };
  // 501 rows make the observation partial, with the row limit noted beside it.
  const auto& full = run("SELECT g, 'pw' || g AS password FROM generate_series(1, 501) g");
  EXPECT_EQ(full.status, "partial");
  EXPECT_EQ(full.reasonCode, "quota_exceeded");
  const auto& d = full.data->as_object();
  EXPECT_TRUE(d.at("truncated").as_bool());
  EXPECT_EQ(d.at("identity").as_string(), "local");
  EXPECT_EQ(d.at("rows").as_array().size(), 500u);
  ASSERT_EQ(host_.limits.back().size(), 1u);
  EXPECT_EQ(host_.limits.back()[0].kind, "rows");
  EXPECT_EQ(host_.limits.back()[0].limit, 500);

  const auto& first = run("SELECT 'hunter22' AS password");
  // The revision follows the real value although the password is kept out of the rows: the same
  // value keeps it, and hunter23 raises it.
  int64_t rev = first.data->as_object().at("revision").as_int64();
  EXPECT_EQ(first.status, "ok");
  // A complete answer leaves the key out instead of setting it to false.
  EXPECT_FALSE(first.data->as_object().contains("truncated"));
  EXPECT_THAT(bj::serialize(first.data->as_object().at("rows")), ::testing::Not(HasSubstr("hunter22")));
  EXPECT_EQ(run("SELECT 'hunter22' AS password").data->as_object().at("revision").as_int64(), rev);
  EXPECT_GT(run("SELECT 'hunter23' AS password").data->as_object().at("revision").as_int64(), rev);

  const auto& bad = run("SELECT 1;");
  EXPECT_EQ(bad.status, "error");
  EXPECT_EQ(bad.reasonCode, "permission_boundary");
  EXPECT_THAT(bad.errors, ElementsAre(R"(win.pg_query: the query contains ";")"));
  EXPECT_EQ(host_.sink->grep("database query not answered").size(), 1u);
  // The 501-row query and the three password queries were answered and log their identity; the
  // refused one does not.
  EXPECT_EQ(host_.sink->grep("identity=local").size(), 4u);
}

// SQL Server through the fake PowerShell's SQL Server mode.
class MSSQLTest : public ::testing::Test {
 protected:
  // Configures the fake with a JSON array of instances and then asks through dbAsk. No port is
  // given.
  dbResult ask(const std::string& instances, const std::string& query = "SELECT name FROM sys.databases") {
    platform::testutil::systemFakes::configure(ps_, R"({"sqlserver":{"instances":)" + instances + "}}");
    bj::object params{{"query", query}};
    return dbAsk(base::context::background(), 5s, 1 << 20, 500,
                 testutil::probeItem("db-win.mssql_query", "win.mssql_query", params))
        .result;
  }
  platform::testutil::systemFakes fakes_;
  // Its initializer calls fakes_, so it must stay declared after it.
  std::string ps_ = fakes_.installPowerShell();
};

TEST_F(MSSQLTest, Instances) {
  const std::string refusing = R"({"name":"SALES","error":"Login failed for user 'NT AUTHORITY\\SYSTEM'."})";
  // One instance that answers is enough for an answer, even if another refuses the login. Each row
  // gains an "instance" column in front, which tells rows of different instances apart.
  auto one = ask(R"([{"name":"MSSQLSERVER","rows":[{"name":"master"},{"name":"a \"b\", c"}]},)" + refusing + "]");
  ASSERT_TRUE(one.answered()) << one.err->text();
  EXPECT_EQ(one.identity, "local");
  EXPECT_THAT(one.rows, ElementsAre(probeRow{{"instance", "MSSQLSERVER"}, {"name", "master"}},
                                    probeRow{{"instance", "MSSQLSERVER"}, {"name", "a \"b\", c"}}));

  // When no instance answers, the errors are joined under the instance names. The KYVERR marker
  // must not reach the message.
  auto both = ask(
      "[" + refusing +
      R"(,{"name":"HR","error":"permission: the login of the agent lacks VIEW SERVER STATE or VIEW ANY DEFINITION"}])");
  EXPECT_EQ(both.reasonCode, "access_denied");
  EXPECT_THAT(both.err->text(), HasSubstr("SALES: Login failed"));
  EXPECT_THAT(both.err->text(), ::testing::Not(HasSubstr("KYVERR")));

  auto none = ask("[]");
  EXPECT_EQ(none.reasonCode, "not_found");
  EXPECT_EQ(none.err->text(), "no SQL Server instance is registered on this machine");

  // This instance is passed over, rows and all, yet the result is an empty answer and not
  // not_found, since an instance is registered.
  auto skipped = ask(R"([{"name":"MICROSOFT##WID","rows":[{"name":"x"}]}])");
  EXPECT_TRUE(skipped.answered());
  EXPECT_TRUE(skipped.rows.empty());

  // Configured directly because ask() fixes the limit at 500 rows; a limit of 1 against two rows
  // shows the cut.
  platform::testutil::systemFakes::configure(
      ps_, R"({"sqlserver":{"instances":[{"name":"A","rows":[{"n":"1"},{"n":"2"}]}]}})");
  auto cut = dbAsk(
      base::context::background(), 5s, 1 << 20, 1,
      testutil::probeItem("db-win.mssql_query", "win.mssql_query", {{"query", "SELECT name FROM sys.databases"}}));
  EXPECT_TRUE(cut.result.truncated);
  EXPECT_EQ(cut.result.rows.size(), 1u);
}

}  // namespace
}  // namespace halvarine::agent
