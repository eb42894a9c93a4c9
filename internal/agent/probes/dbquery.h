// Database questions: one guarded, read-only statement put to a database on this host through the
// database's own client program (psql, mysql or mariadb, Windows PowerShell's SqlClient for SQL
// Server), over loopback, with short time limits and the secret store's monitoring account. The
// agent speaks no database protocol itself except RESP (redis.h). `dbAsk` is the one entry: the
// "db_query" probe (`runDBQuery`) and the database samples ask through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/plan/plan.h"
#include "internal/agent/probes/parsers.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

struct probeRun;

// The answer to one database question. Every unanswered result has a reason code and an error.
struct dbResult {
  probeRows rows;          // in the order the client printed them
  bool truncated = false;  // the byte budget cut the output, or the row limit the rows
  std::string reasonCode;  // empty: answered
  std::optional<base::Error> err;
  bool timedOut = false;
  std::string identity;  // "local" or "account", on answers

  bool answered() const { return reasonCode.empty(); }
  // The same result with every occurrence of a non-empty password in its error replaced by
  // "(hidden)".
  dbResult without(std::string_view password) const;
};

// A failed question.
dbResult dbRefusal(std::string reason, std::string message);

// What dbAsk answers: the engine, a parameter message (non-empty: nothing was asked), the result.
struct dbAnswer {
  std::string engine;
  std::string paramMessage;
  dbResult result;
};

// The monitoring accounts the readers ask with, and where a refusal by the database is noted: the
// secret store the agent holds (core sets it); none before the store is loaded.
struct dbAccount {
  std::string user, password;
  bool found = false;
};
struct dbAccountSource {
  virtual ~dbAccountSource() = default;
  virtual base::Result<dbAccount> account(std::string_view name) = 0;
  virtual void noteRefused(std::string_view name) = 0;
};
void useDBAccounts(std::shared_ptr<dbAccountSource> source);

// The engine a probe id asks, and its default port ("" for none).
std::string dbEngine(std::string_view probeID);

dbAnswer dbAsk(const base::context& ctx, base::duration limit, int64_t budget, size_t rowLimit, const planItem& item);

// The refusal text of the guard, empty when the statement is admitted.
std::string dbQueryCheck(std::string_view statement);
// T-SQL chains statements without ";": a word that writes, executes or changes the session,
// outside literals and quoted or bracketed names, refuses the statement.
std::string tsqlWordCheck(std::string_view statement);
// mysql and mariadb obey backslash commands outside quotes.
std::string mysqlBackslashCheck(std::string_view statement);
// The question's result, or "permission_boundary" when a check refuses the statement (the
// question is not asked then).
dbResult dbGuarded(std::string_view refusal, const std::function<dbResult()>& question);

// The user, the password and whether an account is held for "db/<engine>-<port>".
base::Result<dbAccount> readDBCred(std::string_view engine, std::string_view port);
// An "access_denied" result notes the refusal of that account; the result comes back unchanged.
const dbResult& dbCredRefused(std::string_view engine, std::string_view port, const dbResult& r);

// The newest installed client: the first program name found below %ProgramFiles% in
// "PostgreSQL\*\bin", "MySQL\MySQL Server *\bin" or "MariaDB *\bin", version folders compared by
// their numbers; empty when none is.
std::string findClient(const std::vector<std::string>& names);

struct clientRun {
  std::string out, errOut;
  bool truncated = false;
  base::Status err;
  bool timedOut = false;
};
clientRun runClient(const base::context& ctx, base::duration limit, int64_t budget, const std::vector<std::string>& env,
                    const std::string& program, const std::vector<std::string>& args);

dbResult dbFailure(std::string_view errOut, const base::Status& runErr, bool timedOut);

dbResult queryPostgres(const base::context& ctx, std::string_view statement, std::string_view port,
                       base::duration limit, int64_t budget, size_t rowLimit);
dbResult queryMySQL(const base::context& ctx, std::string_view statement, std::string_view port, base::duration limit,
                    int64_t budget, size_t rowLimit);
dbResult queryMSSQL(const base::context& ctx, std::string_view statement, base::duration limit, int64_t budget,
                    size_t rowLimit);

std::string pgQuote(std::string_view s);
// The PowerShell script of a SQL Server question; the statement reaches it only as $env:KYV_Q.
std::string mssqlScript();

struct parsedRows {
  probeRows rows;
  bool truncated = false;
};
// CSV with lazy quotes and any number of fields a record; the first record names the columns. A
// lazy reader has no input it fails on: what it cannot read as quoted is kept as written.
parsedRows parseCSVRows(std::string_view text, size_t rowLimit);
// mysql --batch: TAB-separated lines with the client's escapes, the first naming the columns.
parsedRows parseMySQLBatch(std::string_view text, size_t rowLimit);

// The change text of an answer's rows: "map[" name:value ... "]" and a line feed each.
std::string dbChangeText(const probeRows& rows);

// The "db_query" probe: ends the run through its finishing step.
void runDBQuery(probeRun& run);

}  // namespace halvarine::agent
