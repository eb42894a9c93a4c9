/*
 * Turns a plan item into one checked statement, runs a client program on this host as a child
 * process and parses what it prints into rows. Control goes from runDBQuery to dbAsk, which picks
 * the engine, validates the port and applies the text checks. An admitted statement goes on to
 * that engine's query function, which prepares arguments and environment for runClient. Printed
 * rows then pass through a CSV or tab parser, while client errors pass through dbFailure, which
 * maps them to reason codes. The account source is the shared state that can change: set through
 * useDBAccounts, loaded atomically by the readers.
 */
#include "internal/agent/probes/dbquery.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "internal/agent/core/children.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/probes/runner.h"
#include "internal/base/text.h"
#include "internal/mask/obs.h"
#include "internal/mask/scan.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// The refusal text in dbQueryCheck spells this number out, so the two must change together.
constexpr size_t kMostStatementBytes = 4000;
constexpr int64_t kMostErrorBytes = 16'384;
constexpr size_t kMostClassifiedText = 300;
// 1 << 20 is 1,048,576, the same as kMostQueryBytes, so output kept within the budget of
// runDBQuery cannot hold a longer line.
constexpr size_t kMostBatchLine = 1 << 20;
constexpr size_t kDBRowLimit = 500;
constexpr int64_t kMostQueryBytes = 1'048'576;
constexpr base::duration kDefaultQueryTime = 5s;

// Entries must be lower case, because dbQueryCheck looks for them as plain substrings of the
// lowered statement. They match inside literals and longer names too: "sp_" refuses a column
// called disp_name, and ";" refuses even a trailing semicolon. A space in an entry is part of the
// match and is trimmed only in the refusal text.
constexpr std::string_view kForbiddenWords[] = {
    ";",
    "--",
    "/*",
    "#",
    "pg_read_file",
    "pg_read_binary_file",
    "pg_ls_dir",
    "lo_import",
    "lo_export",
    "pg_sleep",
    "dblink",
    "copy ",
    "into outfile",
    "into dumpfile",
    "load_file",
    "sleep(",
    "benchmark(",
    "pg_stat_activity.query",
    "current_query",
    "processlist.info",
    " info ",
    "sql_text",
    "digest_text",
    "pg_authid",
    "pg_shadow",
    "rolpassword",
    "xp_",
    "sp_",
    "openrowset",
    "opendatasource",
    "openquery",
    "password_hash",
    "waitfor",
    "exec(",
    "execute(",
};

// The T-SQL words that would let a second statement write, execute or change the session.
constexpr std::string_view kTSQLWords[] = {
    "insert", "update",   "delete", "merge",   "into", "exec",     "execute",     "create", "alter",
    "drop",   "truncate", "grant",  "revoke",  "deny", "declare",  "set",         "use",    "begin",
    "bulk",   "dbcc",     "backup", "restore", "kill", "shutdown", "reconfigure",
};

// A caller's load() yields its own shared_ptr, so a source stays alive during a call even when
// useDBAccounts stores another one meanwhile.
std::atomic<std::shared_ptr<dbAccountSource>>& accountSource() {
  static std::atomic<std::shared_ptr<dbAccountSource>> s;
  return s;
}

std::string secretName(std::string_view engine, std::string_view port) {
  return "db/" + std::string(engine) + "-" + std::string(port);
}

// The length test comes first and keeps v at 99999 or less, so the sum cannot overflow. "0" and
// "65536" fail the range test; leading zeros are accepted, so "00080" passes as 80.
bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Counts occurrences that do not overlap. w must not be empty: the search moves on by its length
// and would otherwise never advance.
size_t count(std::string_view s, std::string_view w) {
  size_t n = 0;
  for (size_t at = s.find(w); at != std::string_view::npos; at = s.find(w, at + w.size())) ++n;
  return n;
}

// from must not be empty. The search resumes behind the inserted text, so a replacement that
// contains the searched word still ends: replacing "hidden" by "(hidden)" touches each occurrence
// once.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Byte order, except that runs of digits compare by their numbers: "PostgreSQL\9.6" before
// "PostgreSQL\15".
bool versionLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      // Without leading zeros, the longer run of digits is the larger number and runs of equal
      // length compare as text. No conversion to an integer takes place, so a run of any length
      // cannot overflow. For "9" and "15" the lengths 1 and 2 decide; "09" and "9" count as equal
      // and the scan goes on behind them.
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One string ran out without a difference, so the one with less left sorts first. With nothing
  // left on either side neither is less, which std::max_element needs from its comparison.
  return a.size() - i < b.size() - j;
}

// Bytes from 0x80 up count as word bytes, so a UTF-8 letter stays joined to its neighbours. With
// '@' included, a variable such as @set is one word and does not match "set".
bool isWordByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '$' ||
         (static_cast<unsigned char>(c) & 0x80);
}

// A port may be given as 5432 or "5432"; both come back as the same text. A missing source or
// parameter gives "", which dbAsk takes as "use the default port". Other JSON types come back
// serialized, such as "true", which validPort then refuses.
std::string textParam(const planItem& item, std::string_view name) {
  if (!item.source) return "";
  const bj::value* v = item.source->params.if_contains(name);
  if (!v) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  return bj::serialize(*v);
}

int64_t wholeMillis(base::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// Sets the reason code and the error together, because runDBQuery reads err whenever answered() is
// false. The reason must not be empty, or the result would count as an answer.
dbResult dbRefusal(std::string reason, std::string message) {
  dbResult r;
  r.reasonCode = std::move(reason);
  r.err = base::Error(std::move(message));
  return r;
}

dbResult dbResult::without(std::string_view password) const {
  dbResult r = *this;
  // The test for an empty password also guards replaceAll, which needs a non-empty search text. An
  // account that was not found has an empty password, so its error comes back unchanged.
  if (password.empty() || !err || err->text().find(password) == std::string::npos) return r;
  std::string t = err->text();
  replaceAll(t, password, "(hidden)");
  r.err = base::Error(std::move(t));
  return r;
}

void useDBAccounts(std::shared_ptr<dbAccountSource> source) { accountSource().store(std::move(source)); }

// The prefix "linux.db_query_" is 15 bytes long, so "linux.db_query_mysql" gives "mysql". An id
// that matches nothing comes back whole; dbAsk has no branch for it and answers
// "capability_missing".
std::string dbEngine(std::string_view id) {
  if (id == "win.pg_query") return "postgresql";
  if (id == "win.mysql_query") return "mysql";
  if (id == "win.mssql_query") return "mssql";
  if (id.starts_with("linux.db_query_")) return std::string(id.substr(15));
  return std::string(id);
}

std::string dbQueryCheck(std::string_view statement) {
  if (statement.empty() || statement.size() > kMostStatementBytes) {
    return "the query is empty or longer than 4000 bytes";
  }
  static const RE2 start("(?i)^\\s*(select|show|with)\\b");
  if (!RE2::PartialMatch(statement, start)) return "the query does not start with SELECT, SHOW or WITH";
  std::string low = base::asciiLower(statement);
  // Every mention of the column must be followed directly by a comparison, so the mentions and the
  // matches must be equal in number. "select authentication_string from t where
  // authentication_string = 'x'" has two mentions but one match and is refused.
  static const RE2 compared("authentication_string\\s*(=|<>|!=|is\\b)");
  size_t matches = 0;
  re2::StringPiece in(low);
  while (RE2::FindAndConsume(&in, compared)) ++matches;
  if (count(low, "authentication_string") != matches) {
    return "the query reads authentication_string; it may only be compared";
  }
  for (std::string_view w : kForbiddenWords) {
    if (low.find(w) != std::string::npos) return "the query contains " + base::goQuote(base::trimSpace(w));
  }
  return "";
}

std::string tsqlWordCheck(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '[') {
      // A bracketed name opens and closes with different characters, a literal or quoted name with
      // the same one. In 'it''s' the doubled quote is stepped over as a pair, so the scan leaves
      // the literal only at the last quote.
      char close = c == '[' ? ']' : c;
      // A doubled closing character stands for itself and the scan goes on inside.
      for (++i; i < s.size(); ++i) {
        if (s[i] != close) continue;
        if (i + 1 < s.size() && s[i + 1] == close) {
          ++i;
          continue;
        }
        break;
      }
      ++i;
      continue;
    }
    if (!isWordByte(c)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && isWordByte(s[end])) ++end;
    std::string word = base::asciiLower(s.substr(i, end - i));
    for (std::string_view w : kTSQLWords) {
      if (word == w) return "the query contains " + base::goQuote(w);
    }
    i = end;
  }
  return "";
}

// Tracks which quote is open and, like tsqlWordCheck, needs dbQueryCheck to have refused comments
// first. "select 1 \G" is refused, while a backslash inside a literal passes. A doubled quote
// needs no case of its own: it closes the literal and opens it again at once.
std::string mysqlBackslashCheck(std::string_view s) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      // Skipping the escaped byte keeps the quote in 'a\'b' from ending the literal. Between
      // backticks a backslash is an ordinary character, so nothing is skipped there.
      if (c == '\\' && quote != '`') {
        ++i;  // an escape inside a literal
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '\\') {
      return "the query contains a backslash outside quotes, which the client reads as a command";
    }
  }
  return "";
}

// The question runs before this returns, which is why the lambdas in dbAsk may hold their locals
// by reference.
dbResult dbGuarded(std::string_view refusal, const std::function<dbResult()>& question) {
  if (!refusal.empty()) return dbRefusal("permission_boundary", std::string(refusal));
  return question();
}

base::Result<dbAccount> readDBCred(std::string_view engine, std::string_view port) {
  auto src = accountSource().load();
  // No source is not an error: the result says found = false, and the caller decides.
  // queryPostgres then asks without a stored account, while queryMySQL refuses.
  if (!src) return dbAccount{};
  return src->account(secretName(engine, port));
}

// The return value refers to the argument r, so it must not outlive it. Reason codes other than
// "access_denied" leave the account source untouched.
const dbResult& dbCredRefused(std::string_view engine, std::string_view port, const dbResult& r) {
  if (r.reasonCode != "access_denied") return r;
  if (auto src = accountSource().load()) src->noteRefused(secretName(engine, port));
  return r;
}

std::string findClient(const std::vector<std::string>& names) {
  const char* pf = std::getenv("ProgramFiles");
  std::string base = pf ? pf : "";
  if (!base.empty() && base.back() != '\\') base += '\\';
  // The order of names comes first, then the order of the patterns. Versions are compared only
  // among the hits of one pattern, where the paths differ from the version folder on.
  for (const auto& name : names) {
    for (std::string_view pattern : {"PostgreSQL\\*\\bin\\", "MySQL\\MySQL Server *\\bin\\", "MariaDB *\\bin\\"}) {
      auto found = globFold(base + std::string(pattern) + name + ".exe", true);
      if (found.empty()) continue;
      return *std::max_element(found.begin(), found.end(), versionLess);
    }
  }
  return "";
}

clientRun runClient(const base::context& ctx, base::duration limit, int64_t budget, const std::vector<std::string>& env,
                    const std::string& program, const std::vector<std::string>& args) {
  // The two seconds beyond the limit leave the client room to start and to report a time limit the
  // database itself enforces, as with psql's statement_timeout of the same length.
  auto [runCtx, cancel] = base::context::withTimeout(ctx, limit + 2s);
  struct cancelAtEnd {
    base::cancelFn fn;
    ~cancelAtEnd() { fn(); }
  } stop{cancel};
  auto host = platform::volumes().toHost(program);
  auto cmd = newChild(runCtx, host ? *host : program, args);
  cmd->env->insert(cmd->env->end(), env.begin(), env.end());
  auto out = std::make_shared<cappedBuffer>();
  out->max = budget;
  auto errBuf = std::make_shared<cappedBuffer>();
  errBuf->max = kMostErrorBytes;
  // Each sink shares ownership of its buffer, so the buffer lives as long as the command can still
  // write to it. Only a cut of standard output is reported as truncated; a cut of the error text
  // is not.
  cmd->stdoutSink = [out](std::string_view c) { (void)out->Write(c); };
  cmd->stderrSink = [errBuf](std::string_view c) { (void)errBuf->Write(c); };
  clientRun r;
  r.err = runOwn(*cmd);
  r.out = std::move(out->buf);
  r.errOut = std::move(errBuf->buf);
  r.truncated = out->Cut();
  // Must be read before this function returns, because stop then cancels the context and a
  // cancelled run could not be told from one that ran out of time.
  r.timedOut = runCtx.done();
  return r;
}

// Tests run from the surest sign to the weakest: the timeout, then a client that could not be
// started, then words in the first 300 bytes of the error text. "Connection refused" gives
// "not_found"; "password authentication failed" gives "access_denied"; text without a known word
// gives "source_unreadable".
dbResult dbFailure(std::string_view errOut, const base::Status& runErr, bool timedOut) {
  std::string_view trimmed = base::trimSpace(errOut);
  // The cut moves back while it would fall inside a UTF-8 character. If byte 300 is the second
  // byte of a two-byte character, the text ends at 299 and drops that character whole.
  size_t cut = std::min(trimmed.size(), kMostClassifiedText);
  while (cut < trimmed.size() && cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
  std::string text(trimmed.substr(0, cut));
  std::string low = base::asciiLower(text);
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return low.find(w) != std::string::npos; });
  };
  std::string reason;
  std::string message = text;
  if (text.empty()) message = runErr ? std::string("the client failed") : runErr.error().text();
  if (timedOut) {
    reason = "source_unreadable";
    // A failure to start the program counts as "not_found" even when the system reports a
    // permission error, since no database has refused anything. An exit status from a client that
    // did run is left to the word tests below.
    message = "the query did not finish in time; " + text;
  } else if (!runErr && !runErr.error().is(platform::errExit()) &&
             (base::isNotExist(runErr.error()) || base::isPermission(runErr.error()) ||
              runErr.error().errnum() == ENOEXEC)) {
    reason = "not_found";
  } else if (any({"access denied", "authentication failed", "permission denied", "role \"", "peer authentication",
                  "must be superuser", "command denied"})) {
    reason = "access_denied";
  } else if (any({"no such file or directory", "can't connect", "connection refused"})) {
    reason = "not_found";
  } else {
    reason = "source_unreadable";
  }
  dbResult r = dbRefusal(reason, message);
  r.timedOut = timedOut;
  return r;
}

// Quotes a value for a libpq connection string, where a backslash escapes both itself and the
// single quote. The options value needs this because it contains spaces.
std::string pgQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

dbResult queryPostgres(const base::context& ctx, std::string_view statement, std::string_view port,
                       base::duration limit, int64_t budget, size_t rowLimit) {
  std::string psql = findClient({"psql"});
  if (psql.empty()) return dbRefusal("not_found", "the PostgreSQL client program (psql) is not on this server");
  auto cred = readDBCred("postgresql", port);
  // The store could not be read, so the database has refused nothing and dbCredRefused is not
  // called.
  if (!cred) return dbRefusal("access_denied", cred.error().text());
  // Both limits are in milliseconds: a limit of 5 s gives statement_timeout=5000, and waiting for
  // a lock ends after one second. The read-only default applies from the start of the session,
  // before the statement runs.
  std::string options = fmt::format("-c default_transaction_read_only=on -c statement_timeout={} -c lock_timeout=1000",
                                    wholeMillis(limit));
  std::string user = cred->found ? cred->user : "halvarine-agent";
  std::string conn = "dbname=postgres port=" + std::string(port) + " application_name=kyv-agent connect_timeout=5" +
                     " host=127.0.0.1 user=" + pgQuote(user) + " options=" + pgQuote(options);
  // -X keeps a psqlrc file from changing the session or adding to the output that parseCSVRows
  // reads. The -d argument takes the whole connection string; the password is not in it but goes
  // through PGPASSWORD, which keeps it off the command line.
  std::vector<std::string> args{"-X", "-q", "--csv", "-v", "ON_ERROR_STOP=1", "-d", conn, "-c", std::string(statement)};
  std::vector<std::string> env;
  if (cred->found) env.push_back("PGPASSWORD=" + cred->password);
  std::string identity = cred->found ? "account" : "local";
  auto run = runClient(ctx, limit, budget, env, psql, args);
  if (!run.err) {
    // The reason code is settled on the client's own words before the password is replaced, so
    // hiding it cannot change the classification.
    dbResult r = dbFailure(run.errOut, run.err, run.timedOut).without(cred->password);
    if (cred->found) (void)dbCredRefused("postgresql", port, r);
    return r;
  }
  auto parsed = parseCSVRows(run.out, rowLimit);
  dbResult r;
  r.rows = std::move(parsed.rows);
  r.truncated = run.truncated || parsed.truncated;
  r.identity = identity;
  return r;
}

dbResult queryMySQL(const base::context& ctx, std::string_view statement, std::string_view port, base::duration limit,
                    int64_t budget, size_t rowLimit) {
  std::string client = findClient({"mysql", "mariadb"});
  if (client.empty()) return dbRefusal("not_found", "the MySQL / MariaDB client program is not on this server");
  auto cred = readDBCred("mysql", port);
  if (!cred) return dbRefusal("access_denied", cred.error().text());
  // Unlike queryPostgres, this reader has no fallback user, so it stops before any client is
  // started.
  if (!cred->found) {
    return dbRefusal("access_denied",
                     "on Windows the agent asks mysql (port " + std::string(port) +
                         ") with a monitoring account; none has been entered in KYV for this server yet");
  }
  // The init command runs right after connecting and makes the session's later transactions
  // read-only before -e is executed. The TCP options keep the client on the loopback port that the
  // account name was built from.
  std::vector<std::string> args{"--batch",
                                "--connect-timeout=5",
                                "--init-command=SET SESSION TRANSACTION READ ONLY",
                                "--default-character-set=utf8mb4",
                                "--protocol=TCP",
                                "--host=127.0.0.1",
                                "--port=" + std::string(port),
                                "--user=" + cred->user,
                                "-e",
                                std::string(statement)};
  auto run = runClient(ctx, limit, budget, {"MYSQL_PWD=" + cred->password}, client, args);
  if (!run.err) {
    dbResult r = dbFailure(run.errOut, run.err, run.timedOut).without(cred->password);
    (void)dbCredRefused("mysql", port, r);
    return r;
  }
  auto parsed = parseMySQLBatch(run.out, rowLimit);
  dbResult r;
  r.rows = std::move(parsed.rows);
  r.truncated = run.truncated || parsed.truncated;
  r.identity = "account";
  return r;
}

// Asks each registered instance in turn, each in its own try block, so one failure prints a KYVERR
// line and the loop goes on. MSSQLSERVER is reached as localhost, SQLEXPRESS as
// localhost\SQLEXPRESS. Both permissions must be held: each counts 1, and a sum below 2 throws.
// queryMSSQL searches for the words "permission" and "no SQL Server instance", so rewording these
// messages changes reason codes.
std::string mssqlScript() {
  return std::string(kPowerShellPreamble) +
         "$ErrorActionPreference = 'Stop'\n"
         "$names = @()\n"
         "try { $names = @((Get-Item 'HKLM:\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL')"
         ".GetValueNames()) } catch {}\n"
         "$rows = @()\n"
         "foreach ($inst in $names) {\n"
         "  if ($inst -like 'MICROSOFT##*') { continue }\n"
         "  if ($inst -eq 'MSSQLSERVER') { $srv = 'localhost' } else { $srv = 'localhost\\' + $inst }\n"
         "  try {\n"
         "    $c = New-Object System.Data.SqlClient.SqlConnection(\"Server=$srv;Integrated Security=SSPI;"
         "Application Name=kyv-agent;Connect Timeout=5\")\n"
         "    $c.Open()\n"
         "    $p = $c.CreateCommand()\n"
         "    $p.CommandText = \"SELECT HAS_PERMS_BY_NAME(NULL, NULL, 'VIEW SERVER STATE') + "
         "HAS_PERMS_BY_NAME(NULL, NULL, 'VIEW ANY DEFINITION')\"\n"
         "    if ([int]$p.ExecuteScalar() -lt 2) { $c.Close(); throw 'permission: the login of the agent lacks VIEW "
         "SERVER STATE or VIEW ANY DEFINITION' }\n"
         "    $q = $c.CreateCommand()\n"
         "    $q.CommandTimeout = [int]$env:KYV_T\n"
         "    $q.CommandText = 'SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED; SET LOCK_TIMEOUT 1000; ' + "
         "$env:KYV_Q\n"
         "    $t = New-Object System.Data.DataTable\n"
         "    [void](New-Object System.Data.SqlClient.SqlDataAdapter($q)).Fill($t)\n"
         "    $c.Close()\n"
         "    foreach ($r in $t.Rows) {\n"
         "      $o = [ordered]@{ instance = $inst }\n"
         "      foreach ($col in $t.Columns) { $o[$col.ColumnName] = [string]$r[$col] }\n"
         "      $rows += New-Object PSObject -Property $o\n"
         "    }\n"
         "  } catch { [Console]::Error.WriteLine('KYVERR ' + $inst + ': ' + $_.Exception.Message) }\n"
         "}\n"
         "if ($names.Count -eq 0) { [Console]::Error.WriteLine('KYVERR no SQL Server instance is registered on this "
         "machine') }\n"
         "if ($rows.Count -gt 0) { $rows | ConvertTo-Csv -NoTypeInformation }\n";
}

dbResult queryMSSQL(const base::context& ctx, std::string_view statement, base::duration limit, int64_t budget,
                    size_t rowLimit) {
  std::string program = platform::systemFolder() + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::vector<std::string> env{
      "KYV_Q=" + std::string(statement),
      "KYV_T=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
  // One process asks all instances one after another, so the script as a whole gets four times the
  // limit. With 5 s that is 20 s, and runClient adds its two seconds.
  auto run =
      runClient(ctx, 4 * limit, budget, env, program, {"-NoProfile", "-NonInteractive", "-Command", mssqlScript()});
  std::string out = consoleText(run.out), errOut = consoleText(run.errOut);
  auto parsed = parseCSVRows(out, rowLimit);
  // A single parsed row makes this an answer, even when another instance printed KYVERR. No rows
  // and no error is an answer too, with an empty list.
  if (parsed.rows.empty() && (!run.err || errOut.find("KYVERR") != std::string::npos)) {
    std::string plain = errOut;
    replaceAll(plain, "KYVERR ", "");
    dbResult r = dbFailure(plain, run.err, run.timedOut);
    // This second look covers the whole error text, not just its first 300 bytes, and overrides
    // the code from dbFailure. The connection uses the agent's own Windows login, so there is no
    // stored account to note a refusal for.
    std::string low = base::asciiLower(errOut);
    if (low.find("login failed") != std::string::npos || low.find("permission") != std::string::npos) {
      r.reasonCode = "access_denied";
    } else if (low.find("no sql server instance") != std::string::npos) {
      r.reasonCode = "not_found";
    }
    return r;
  }
  dbResult r;
  r.rows = std::move(parsed.rows);
  r.truncated = run.truncated || parsed.truncated;
  r.identity = "local";
  return r;
}

parsedRows parseCSVRows(std::string_view text, size_t rowLimit) {
  parsedRows out;
  std::vector<std::string> header;
  bool haveHeader = false;
  size_t i = 0;
  // One record: fields up to an unquoted line end; an empty line is no record.
  auto record = [&](std::vector<std::string>& fields) {
    fields.clear();
    while (i < text.size() && (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
      i += text[i] == '\r' ? 2 : 1;
    }
    if (i >= text.size()) return false;
    std::string field;
    while (true) {
      // Quotes have a meaning only at the start of a field; in ab"c the quote is an ordinary byte.
      // For "x ""y""" the doubled quotes become single ones and the field reads x "y".
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size()) {
          if (text[i] != '"') {
            // A CR LF inside quotes is stored as a single LF.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            field += text[i++];
            continue;
          }
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          // A quote closes the field only before a comma, a line end or the end of the text.
          if (i + 1 >= text.size() || text[i + 1] == ',' || text[i + 1] == '\n' ||
              (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n')) {
            ++i;
            break;
          }
          field += text[i++];  // a lone quote inside a quoted field stays
        }
        // What follows the closing quote up to the separator stays in the field.
        while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
               !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
          field += text[i++];
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
               !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
          field += text[i++];
        }
      }
      fields.push_back(std::move(field));
      field.clear();
      // A comma promises another field, so "a," gives two fields, the second empty, even at the
      // end of the text.
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size()) i += text[i] == '\r' ? 2 : 1;
      return true;
    }
  };
  std::vector<std::string> fields;
  while (record(fields)) {
    if (!haveHeader) {
      header = fields;
      haveHeader = true;
      continue;
    }
    // Tested only once another record has been read, so exactly rowLimit records are not
    // truncated; with a limit of 500 the 501st sets the flag. The header does not count.
    if (out.rows.size() >= rowLimit) {
      out.truncated = true;
      break;
    }
    probeRow row;
    // A short record leaves its later columns out of the row, and fields beyond the header are
    // dropped.
    for (size_t k = 0; k < header.size() && k < fields.size(); ++k) row[header[k]] = fields[k];
    out.rows.push_back(std::move(row));
  }
  return out;
}

parsedRows parseMySQLBatch(std::string_view text, size_t rowLimit) {
  parsedRows out;
  std::vector<std::string> columns;
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMostBatchLine) break;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    // The line is split before escapes are decoded, because a TAB inside a value arrives as \t and
    // must not separate fields. An empty line still gives one empty field, so it counts as a
    // record here, unlike in parseCSVRows.
    for (size_t from = 0;;) {
      size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (first) {
      columns.assign(fields.begin(), fields.end());
      first = false;
      continue;
    }
    if (out.rows.size() >= rowLimit) {
      out.truncated = true;
      break;
    }
    probeRow row;
    for (size_t k = 0; k < columns.size() && k < fields.size(); ++k) {
      std::string v;
      std::string_view f = fields[k];
      // Decodes in one pass from left to right, so the three bytes \\n become a backslash and the
      // letter n, not a line feed. An unknown escape keeps its backslash and the next byte is read
      // normally; a backslash at the very end stays.
      for (size_t j = 0; j < f.size(); ++j) {
        if (f[j] != '\\' || j + 1 >= f.size()) {
          v += f[j];
          continue;
        }
        char n = f[j + 1];
        if (n == 't') {
          v += '\t';
        } else if (n == 'n') {
          v += '\n';
        } else if (n == '\\') {
          v += '\\';
        } else if (n == '0') {
          v += '\0';
        } else {
          v += f[j];
          continue;
        }
        ++j;
      }
      row[columns[k]] = std::move(v);
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

dbAnswer dbAsk(const base::context& ctx, base::duration limit, int64_t budget, size_t rowLimit, const planItem& item) {
  dbAnswer a;
  a.engine = dbEngine(item.source ? item.source->probe_id : "");
  std::string statement;
  if (item.source) {
    // A query that is missing or not a string leaves the statement empty, which dbQueryCheck
    // refuses, so the answer is "permission_boundary".
    if (const bj::value* q = item.source->params.if_contains("query"); q && q->is_string()) {
      statement = std::string(q->get_string());
    }
  }
  std::string port = textParam(item, "port");
  if (!port.empty() && !validPort(port)) {
    a.paramMessage = "port " + base::goQuote(port) + " is not 1-65535";
    return a;
  }
  if (a.engine == "mssql") {
    std::string refusal = dbQueryCheck(statement);
    // The engine's own check runs only after dbQueryCheck has passed, since it depends on comments
    // being refused already.
    if (refusal.empty()) refusal = tsqlWordCheck(statement);
    a.result = dbGuarded(refusal, [&] { return queryMSSQL(ctx, statement, limit, budget, rowLimit); });
  } else if (a.engine == "mysql") {
    // The default is filled in before the account is looked up, so an item without a port uses the
    // account "db/mysql-3306".
    if (port.empty()) port = "3306";
    std::string refusal = dbQueryCheck(statement);
    if (refusal.empty()) refusal = mysqlBackslashCheck(statement);
    a.result = dbGuarded(refusal, [&] { return queryMySQL(ctx, statement, port, limit, budget, rowLimit); });
  } else if (a.engine == "postgresql") {
    if (port.empty()) port = "5432";
    a.result = dbGuarded(dbQueryCheck(statement),
                         [&] { return queryPostgres(ctx, statement, port, limit, budget, rowLimit); });
  } else {
    a.result = dbRefusal("capability_missing", "no reader for engine " + base::goQuote(a.engine));
  }
  return a;
}

// Rows {a:1, b:2} give "map[a:1 b:2]" and a line feed; no rows give an empty text. The text
// follows the order of the rows, so the same rows in another order read as a change.
std::string dbChangeText(const probeRows& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : row) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + v;
    }
    out += "]\n";
  }
  return out;
}

void runDBQuery(probeRun& run) {
  const probeDef& p = *run.probe;
  base::duration limit = p.output.timeout_ms > 0 ? std::chrono::milliseconds(p.output.timeout_ms) : kDefaultQueryTime;
  // A value outside 1 to 1,048,576 is replaced by the maximum, not moved to the nearest bound: 0
  // and 2,000,000 both give 1,048,576.
  int64_t budget =
      p.output.max_bytes >= 1 && p.output.max_bytes <= kMostQueryBytes ? p.output.max_bytes : kMostQueryBytes;
  auto a = dbAsk(run.ctx, limit, budget, kDBRowLimit, run.item);
  // Must come before answered(): when nothing was asked, the result is still default-built with an
  // empty reason code and would pass for an answer without rows.
  if (!a.paramMessage.empty()) {
    run.b.errorf(p.probe_id + ": " + a.paramMessage);
    run.finishProbe("error", "invalid_value", std::nullopt);
    return;
  }
  const dbResult& r = a.result;
  if (!r.answered()) {
    run.b.errorf(p.probe_id + ": " + r.err->text());
    run.host.log().info("database query not answered",
                        {{"item", run.item.id}, {"engine", a.engine}, {"reason", r.reasonCode}});
    std::optional<bj::object> data;
    if (r.timedOut) data = bj::object{{"timed_out", true}};
    run.finishProbe("error", r.reasonCode, std::move(data));
    return;
  }
  auto [revision, changedAt] = run.recordOutput(dbChangeText(r.rows));
  bj::object data{{"exit_code", 0},
                  {"revision", revision},
                  {"identity", r.identity},
                  {"changed_at", changedAt},
                  {"rows", maskProbeRows(run.b, r.rows)}};
  std::string status = "ok", reason;
  // The rows that were read are still delivered; only the status changes to "partial".
  if (r.truncated) {
    data["truncated"] = true;
    run.b.setLimit("rows", int64_t(kDBRowLimit), 0);
    status = "partial";
    reason = "quota_exceeded";
  }
  run.host.log().info(
      "database query",
      {{"item", run.item.id}, {"engine", a.engine}, {"rows", int64_t(r.rows.size())}, {"identity", r.identity}});
  run.finishProbe(status, reason, std::move(data));
}

}  // namespace halvarine::agent
