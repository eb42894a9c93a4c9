// osqueryd stand-in for the tests: the daemon's side of the extension interface (osquery.thrift)
// over the same sockets, with SQLite as its query engine.
//
// It takes osqueryd's flags (Windows paths through the platform's volume map), writes every
// argument it was given to argv.json beside its pidfile, writes the pidfile, answers --version,
// serves the extension manager, and ends with a glog "E" line when the required extension has
// not registered within --extensions_timeout. Once it has: asks its configuration plugin for the
// configuration, tells its logger plugin init and asks its features, runs the configuration's
// schedule itself (snapshot lines for snapshot entries, diffResults lines otherwise; a failed
// query as a status line when the logger asked for them) and answers `query` through SQLite,
// where every registered extension table is a virtual table whose equality (2) and LIKE (65)
// constraints are handed to the extension.
//
// Switches, in HALVARINE_OSQUERYD, separated by commas: "exit" (ends at once with status 1),
// "nosocket" (never opens the manager socket), "latesocket=N" (opens it after N seconds),
// "crash=N" (aborts N seconds after the socket opened), "hang=TEXT" (a `query` whose SQL holds
// TEXT never answers), "fail=TEXT" (such a query answers a failure status with the message
// "stand-in failure: TEXT"), "warn=TID" and "error=TID" (while a `query` runs, a glog W or E line
// written as from thread TID), "rows=N" (the table `numbers` holds the rows n = 1..N).
// HALVARINE_OSQUERYD_VERSION replaces the version it tells ("" tells nothing).
//
// Besides osquery_info and time it serves two fixture tables: `deb_packages`, read from the dpkg
// status file /var/lib/dpkg/status through the volume map, and `security_profile_info`, fixed.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "internal/platform/paths.h"
#include "internal/platform/pipe.h"
#include "osqwire/Extension.h"
#include "osqwire/ExtensionManager.h"

namespace at = apache::thrift;
namespace bj = boost::json;
namespace wire = halvarine::osqext::wire;

namespace {

using rowList = std::vector<std::map<std::string, std::string>>;

// Filled by main before the first thread starts and only read from then on, which is why the
// server, ping and schedule threads look flags up without taking mu.
std::map<std::string, std::string> flags;
// The switches of HALVARINE_OSQUERYD, in order: name and value ("" for a bare switch).
std::vector<std::pair<std::string, std::string>> switches;

bool has(const std::string& name) {
  for (const auto& [n, v] : switches)
    if (n == name) return true;
  return false;
}
// Gives every value of a repeated switch in the order written, so "hang=a,hang=b" yields a and b
// and a query holding either text is caught.
std::vector<std::string> valuesOf(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : switches)
    if (n == name) out.push_back(v);
  return out;
}
// Takes the first value when the switch is repeated. A missing switch and a value that does not
// start with a number both count as 0.
int numberOf(const std::string& name) {
  auto v = valuesOf(name);
  return v.empty() ? 0 : std::atoi(v.front().c_str());
}

// The default applies only when the flag was not given at all: "--pidfile=" stores an empty text,
// and that empty text is what comes back.
std::string flag(const std::string& name, const std::string& def = "") {
  auto it = flags.find(name);
  return it == flags.end() ? def : it->second;
}

// A glog line on standard error, as osqueryd writes them, from the thread tid (the process's id
// when 0).
void glog(char severity, const char* file, int line, const std::string& msg, int tid = 0) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Microseconds within the current second. With tid 77, a W line of 3 March at 09:05:07 and 42
  // microseconds starts "W0303 09:05:07.000042 77 tables.cpp:88]".
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::fprintf(stderr, "%c%02d%02d %02d:%02d:%02d.%06lld %d %s:%d] %s\n", severity, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us), tid ? tid : static_cast<int>(::getpid()),
               file, line, msg.c_str());
  std::fflush(stderr);
}

// A path the volume map cannot translate is used unchanged, so plain host paths and relative names
// work as flag values too.
std::string hostOf(const std::string& winPath) {
  auto h = halvarine::platform::volumes().toHost(winPath);
  return h ? *h : winPath;
}

// One registered extension. The registry maps a registry name ("table", "config", "logger") to its
// items by name, and for a table the item's routes describe its columns.
struct extension {
  std::string name;
  wire::ExtensionRegistry registry;
};

// Guards extensions and nextUUID, which the server's connection threads, the ping thread, main and
// the query runner share.
std::mutex mu;
std::condition_variable changed;
std::map<int64_t, extension> extensions;  // by uuid
// Counts up for each accepted registration and is not wound back on removal, so a uuid, and the
// socket path built from it, belongs to one registration for the life of the process.
int64_t nextUUID = 1000;

// ---- extension tables as SQLite virtual tables ----

struct tableDef {
  // A copy of what a query needs to know of one extension table, taken under mu so that the query
  // itself can run without the lock.
  int64_t uuid;
  std::string name;
  std::vector<std::string> columns;
};

// Connects to the socket an extension listens on, which is the manager's socket path with "." and
// the uuid added, such as ".1000" for the first one. The connection is open on return and t is
// handed back so the caller can close it; a failed connection throws a TException. The timeouts
// are milliseconds: 30 seconds for an answer, 5 for connecting.
std::shared_ptr<wire::ExtensionClient> extensionClient(int64_t uuid, std::shared_ptr<at::transport::TTransport>& t) {
  auto sock = std::make_shared<at::transport::TSocket>(flag("extensions_socket_host") + "." + std::to_string(uuid));
  sock->setRecvTimeout(30000);
  sock->setConnTimeout(5000);
  t = std::make_shared<at::transport::TBufferedTransport>(sock);
  t->open();
  return std::make_shared<wire::ExtensionClient>(std::make_shared<at::protocol::TBinaryProtocol>(t));
}

// SQLite knows only the base part and hands back a pointer to it, which the callbacks cast to the
// whole struct. That cast holds only while base stays the first member; the same goes for vcursor.
struct vtab {
  sqlite3_vtab base{};
  tableDef def;
};
struct vcursor {
  sqlite3_vtab_cursor base{};
  rowList rows;
  // Index of the current row in rows. It also serves as the rowid, and the end is reached when it
  // equals the number of rows.
  size_t at = 0;
};

// Declares the columns to SQLite and creates the table object. Columns path and size give CREATE
// TABLE x("path" TEXT, "size" TEXT); SQLite ignores the name x. The definition is copied into the
// new object, which SQLite owns until vDisconnect deletes it.
int vConnect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  auto* def = static_cast<tableDef*>(aux);
  std::string ddl = "CREATE TABLE x(";
  for (size_t i = 0; i < def->columns.size(); ++i) ddl += (i ? ", \"" : "\"") + def->columns[i] + "\" TEXT";
  ddl += ")";
  if (int rc = sqlite3_declare_vtab(db, ddl.c_str()); rc != SQLITE_OK) return rc;
  auto* v = new vtab();
  v->def = *def;
  *out = &v->base;
  return SQLITE_OK;
}
int vDisconnect(sqlite3_vtab* v) {
  delete reinterpret_cast<vtab*>(v);
  return SQLITE_OK;
}
// Equality and LIKE constraints go to the extension; idxStr lists "op:column" per argument.
int vBestIndex(sqlite3_vtab* tab, sqlite3_index_info* info) {
  auto* v = reinterpret_cast<vtab*>(tab);
  std::string plan;
  int arg = 0;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    // A constraint is passed over when SQLite cannot supply its value in this plan, when it is on
    // the rowid (a negative column), or when it is another operator. SQLite checks those itself on
    // the returned rows.
    if (!c.usable || c.iColumn < 0 || (c.op != SQLITE_INDEX_CONSTRAINT_EQ && c.op != SQLITE_INDEX_CONSTRAINT_LIKE))
      continue;
    // Arguments are numbered from 1 and the plan gets its line in the same order, so argv[i] in
    // vFilter belongs to line i of the plan. The omit flag stays unset, so SQLite still tests
    // these constraints itself and an extension may return more rows than asked for.
    info->aConstraintUsage[i].argvIndex = ++arg;
    plan += std::to_string(c.op) + ":" + v->def.columns[static_cast<size_t>(c.iColumn)] + "\n";
  }
  // The plan must come from SQLite's allocator because needToFreeIdxStr tells SQLite to release
  // it. An equality on path and a LIKE on name give "2:path", newline, "65:name", newline.
  info->idxStr = sqlite3_mprintf("%s", plan.c_str());
  info->needToFreeIdxStr = 1;
  // Only the proportion matters: a plan that hands the extension at least one constraint is to win
  // over one that makes it generate the whole table.
  info->estimatedCost = arg ? 10 : 1000;
  return SQLITE_OK;
}
int vOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = &(new vcursor())->base;
  return SQLITE_OK;
}
int vClose(sqlite3_vtab_cursor* c) {
  delete reinterpret_cast<vcursor*>(c);
  return SQLITE_OK;
}
// Fetches all rows of one scan from the extension in a single call. SQLite may call this again on
// the same cursor, for instance once per outer row of a join, and each time the extension is asked
// anew with the current values.
int vFilter(sqlite3_vtab_cursor* cur, int, const char* idxStr, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<vcursor*>(cur);
  auto* v = reinterpret_cast<vtab*>(cur->pVtab);
  std::map<std::string, bj::array> byColumn;
  std::string plan = idxStr ? idxStr : "";
  size_t pos = 0;
  for (int i = 0; i < argc && pos < plan.size(); ++i) {
    // For "2:path", newline, "65:name", newline, the first round finds the newline at 6, cuts out
    // "2:path" and goes on at 7. The part before the colon is the operator and the part after it
    // the column.
    size_t nl = plan.find('\n', pos);
    std::string item = plan.substr(pos, nl - pos);
    pos = nl + 1;
    size_t colon = item.find(':');
    const auto* text = sqlite3_value_text(argv[i]);
    // Several constraints on one column collect in one list, since the request names each column
    // once. A NULL operand is sent as an empty text.
    byColumn[item.substr(colon + 1)].push_back(bj::object{{"op", std::stoi(item.substr(0, colon))},
                                                          {"expr", text ? reinterpret_cast<const char*>(text) : ""}});
  }
  bj::array cs;
  for (auto& [name, list] : byColumn) cs.push_back(bj::object{{"name", name}, {"list", list}, {"affinity", "TEXT"}});
  try {
    std::shared_ptr<at::transport::TTransport> t;
    auto client = extensionClient(v->def.uuid, t);
    wire::ExtensionResponse r;
    client->call(r, "table", v->def.name,
                 {{"action", "generate"}, {"context", bj::serialize(bj::object{{"constraints", cs}})}});
    t->close();
    if (r.status.code != 0) {
      // The message must be allocated by SQLite, which frees it and makes it the statement's
      // error. That is how an extension's own failure text reaches the err of runSQL.
      cur->pVtab->zErrMsg = sqlite3_mprintf("%s", r.status.message.c_str());
      return SQLITE_ERROR;
    }
    c->rows = std::move(r.response);
  } catch (const at::TException& e) {
    cur->pVtab->zErrMsg = sqlite3_mprintf("%s", e.what());
    return SQLITE_ERROR;
  }
  // A cursor that is filtered again still stands at the end of its former rows, so it has to be
  // rewound.
  c->at = 0;
  return SQLITE_OK;
}
int vNext(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<vcursor*>(cur)->at;
  return SQLITE_OK;
}
int vEof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<vcursor*>(cur);
  return c->at >= c->rows.size();
}
int vColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  auto* c = reinterpret_cast<vcursor*>(cur);
  auto* v = reinterpret_cast<vtab*>(cur->pVtab);
  const auto& r = c->rows[c->at];
  // A column the extension left out of a row becomes NULL here, which differs from an empty text
  // inside the SQL even though runSQL turns both into "" in its result.
  auto it = r.find(v->def.columns[static_cast<size_t>(i)]);
  if (it == r.end())
    sqlite3_result_null(ctx);
  else
    sqlite3_result_text(ctx, it->second.c_str(), static_cast<int>(it->second.size()), SQLITE_TRANSIENT);
  return SQLITE_OK;
}
int vRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* id) {
  *id = static_cast<sqlite3_int64>(reinterpret_cast<vcursor*>(cur)->at);
  return SQLITE_OK;
}

// The same pair of functions serves create and connect, and disconnect and destroy, because a
// table stores nothing in the database. The entries left null, xUpdate among them, make the
// extension tables read-only.
sqlite3_module kModule = [] {
  sqlite3_module m{};
  m.xCreate = vConnect;
  m.xConnect = vConnect;
  m.xBestIndex = vBestIndex;
  m.xDisconnect = vDisconnect;
  m.xDestroy = vDisconnect;
  m.xOpen = vOpen;
  m.xClose = vClose;
  m.xFilter = vFilter;
  m.xNext = vNext;
  m.xEof = vEof;
  m.xColumn = vColumn;
  m.xRowid = vRowid;
  return m;
}();

// The values are bound, so quotes in them, as in a maintainer's name, do no harm. The table name
// goes into the SQL as it is and must come from the code. Three values give VALUES(?, ?, ?); a
// statement that does not compile inserts nothing.
void insertRow(sqlite3* db, const std::string& table, const std::vector<std::string>& values) {
  std::string sql = "INSERT INTO " + table + " VALUES(";
  for (size_t i = 0; i < values.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
  for (size_t i = 0; i < values.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), values[i].c_str(), static_cast<int>(values[i].size()),
                      SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

// deb_packages from the dpkg status file, security_profile_info fixed, numbers when asked for.
void fixtureTables(sqlite3* db) {
  sqlite3_exec(db,
               "CREATE TABLE deb_packages(name TEXT, version TEXT, source TEXT, size TEXT, arch TEXT, "
               "revision TEXT, status TEXT, maintainer TEXT, section TEXT, priority TEXT, admindir TEXT);"
               "CREATE TABLE security_profile_info(minimum_password_age TEXT, maximum_password_age TEXT, "
               "minimum_password_length TEXT, password_complexity TEXT, password_history_size TEXT, "
               "lockout_bad_count TEXT, logon_to_change_password TEXT, force_logoff_when_expire TEXT, "
               "new_administrator_name TEXT, new_guest_name TEXT, clear_text_password TEXT, "
               "enable_admin_account TEXT, enable_guest_account TEXT, audit_logon_events TEXT);"
               "INSERT INTO security_profile_info VALUES('1', '42', '14', '1', '24', '5', '0', '0', "
               "'Administrator', 'Guest', '0', '1', '0', '3');"
               "CREATE TABLE numbers(n TEXT);",
               nullptr, nullptr, nullptr);
  std::ifstream in(hostOf("/var/lib/dpkg/status"));
  std::map<std::string, std::string> pkg;
  // Ends one stanza of the status file: it becomes a row if it named a package, and is forgotten
  // either way. Fields the stanza lacked are stored as empty texts.
  auto flush = [&] {
    if (pkg.contains("Package")) {
      std::string version = pkg["Version"], revision;
      // The revision is what follows the last dash: "1.2-rc1-3" gives "3", and a version without a
      // dash gives an empty revision.
      if (auto dash = version.rfind('-'); dash != std::string::npos) revision = version.substr(dash + 1);
      insertRow(db, "deb_packages",
                {pkg["Package"], version, pkg["Source"], pkg["Installed-Size"], pkg["Architecture"], revision,
                 pkg["Status"], pkg["Maintainer"], pkg["Section"], pkg["Priority"], "/var/lib/dpkg"});
    }
    pkg.clear();
  };
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') continue;  // a continued field
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Removes the blanks after the colon. For a value of blanks alone the search finds nothing and
    // the erase takes the whole text, leaving it empty.
    value.erase(0, value.find_first_not_of(' '));
    pkg[line.substr(0, colon)] = value;
  }
  // The last stanza may end with the file instead of an empty line, so it is stored here. After a
  // closing empty line this call finds nothing to do.
  flush();
  // One transaction for all rows, so that a large "rows=N" does not pay for a transaction per
  // insert. Without the switch the table exists but is empty.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 1; i <= numberOf("rows"); ++i) insertRow(db, "numbers", {std::to_string(i)});
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Runs one query in a fresh in-memory database holding the built-in tables and every extension
// table; the rows' values as texts (NULL as "").
bool runSQL(const std::string& sql, rowList& out, std::string& err) {
  // The definitions are copied under mu and the lock is dropped before any SQL runs. The query
  // calls out to extensions and can take long, and registrations and other manager calls have to
  // get through meanwhile.
  std::vector<tableDef> defs;
  {
    std::lock_guard g(mu);
    for (const auto& [uuid, ext] : extensions) {
      auto t = ext.registry.find("table");
      if (t == ext.registry.end()) continue;
      for (const auto& [name, routes] : t->second) {
        tableDef d{uuid, name, {}};
        // Each route that carries a "name" is a column, in the order sent; vColumn and vBestIndex
        // rely on this order when they turn SQLite's column number into a name.
        for (const auto& r : routes)
          if (auto n = r.find("name"); n != r.end()) d.columns.push_back(n->second);
        defs.push_back(std::move(d));
      }
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::string setup =
      "CREATE TABLE osquery_info(pid TEXT, version TEXT, config_valid TEXT, extensions TEXT);"
      "INSERT INTO osquery_info VALUES('" +
      std::to_string(::getpid()) + "', '5.10.2', '1', 'active');" +
      "CREATE TABLE time(unix_time TEXT);INSERT INTO time VALUES('" + std::to_string(std::time(nullptr)) + "');";
  sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
  fixtureTables(db);
  // Each table gets its own module because the module's client pointer is what tells vConnect
  // which table it builds. The pointer leads into defs, so defs must not grow or move from here
  // until the database is closed.
  for (auto& d : defs) {
    std::string module = "ext_" + d.name;
    sqlite3_create_module(db, module.c_str(), &kModule, &d);
    std::string ddl = "CREATE VIRTUAL TABLE \"" + d.name + "\" USING \"" + module + "\"";
    sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* st = nullptr;
  // SQLite compiles just the first statement of the text; anything after it is not run.
  bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::map<std::string, std::string> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        // Rows are maps by column name, so of two result columns with the same name the later one
        // remains.
        r[sqlite3_column_name(st, i)] = t ? reinterpret_cast<const char*>(t) : "";
      }
      out.push_back(std::move(r));
    }
    // The loop also ends on an error in the middle of the rows, for instance when vFilter fails.
    // In that case out may already hold rows, which the callers discard.
    ok = rc == SQLITE_DONE;
  }
  // The message belongs to the connection and must be copied before the statement is finalized and
  // the database closed.
  if (!ok) err = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

// ---- the manager ----

class manager : public wire::ExtensionManagerIf {
 public:
  void ping(wire::ExtensionStatus& out) override {
    out.code = 0;
    out.message = "OK";
  }
  void call(wire::ExtensionResponse& out, const std::string&, const std::string&,
            const wire::ExtensionPluginRequest&) override {
    out.status.code = 1;
    out.status.message = "not routed";
  }
  void shutdown() override {}
  // Inside this class the bare name means this method, hence the leading :: for the shared map.
  void extensions(wire::InternalExtensionList& out) override {
    std::lock_guard g(mu);
    for (const auto& [uuid, e] : ::extensions) {
      wire::InternalExtensionInfo i;
      i.name = e.name;
      out[uuid] = i;
    }
  }
  void options(wire::InternalOptionList&) override {}
  // Admits an extension unless its name is already taken. The uuid in the answer tells the
  // extension which socket to listen on, so callers that connect right after registration may
  // still be too early. Waiters are woken after the lock is released and find the new entry in the
  // map.
  void registerExtension(wire::ExtensionStatus& out, const wire::InternalExtensionInfo& info,
                         const wire::ExtensionRegistry& registry) override {
    {
      std::lock_guard g(mu);
      for (auto it = ::extensions.begin(); it != ::extensions.end(); ++it)
        if (it->second.name == info.name) {
          out.code = 1;
          out.message = "Duplicate extension registered";
          return;
        }
      out.uuid = nextUUID++;
      ::extensions[out.uuid] = extension{info.name, registry};
    }
    out.code = 0;
    out.message = "OK";
    changed.notify_all();
  }
  // Removing an unknown uuid succeeds as well, so an extension that the ping thread has already
  // dropped can still sign off.
  void deregisterExtension(wire::ExtensionStatus& out, const wire::ExtensionRouteUUID uuid) override {
    {
      std::lock_guard g(mu);
      ::extensions.erase(uuid);
    }
    out.code = 0;
    changed.notify_all();
  }
  // The switches act in a fixed order: log lines first, then hanging, then failing, then the real
  // query. A text named by both "hang" and "fail" therefore hangs. A hanging query holds up its
  // own connection's thread while the others keep being served.
  void query(wire::ExtensionResponse& out, const std::string& sql) override {
    for (const auto& tid : valuesOf("warn"))
      glog('W', "tables.cpp", 88, "warning while a query runs", std::atoi(tid.c_str()));
    for (const auto& tid : valuesOf("error"))
      glog('E', "tables.cpp", 91, "error while a query runs", std::atoi(tid.c_str()));
    for (const auto& text : valuesOf("hang"))
      if (sql.find(text) != std::string::npos)
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    for (const auto& text : valuesOf("fail"))
      if (sql.find(text) != std::string::npos) {
        out.status.code = 1;
        out.status.message = "stand-in failure: " + text;
        return;
      }
    std::string err;
    if (runSQL(sql, out.response, err)) {
      out.status.code = 0;
      out.status.message = "OK";
    } else {
      // Drops rows collected before the error, so a failure is not sent with a partial result.
      out.response.clear();
      out.status.code = 1;
      out.status.message = err;
    }
  }
  void getQueryColumns(wire::ExtensionResponse& out, const std::string&) override { out.status.code = 1; }
};

// ---- the daemon's own schedule ----

struct plugin {
  // Stays 0 when no registered extension offers the wanted plugin; real uuids start at 1000.
  int64_t uuid = 0;
  std::string name;
};

// Sends one request to a plugin. Nothing comes back when the connection or the call failed; a
// response may still carry a nonzero status code, whose meaning is left to the caller.
std::optional<wire::ExtensionResponse> callPlugin(const plugin& p, const std::string& registry,
                                                  const wire::ExtensionPluginRequest& req) {
  // An extension that has registered may not listen yet: its connection is tried for a while.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<at::transport::TTransport> t;
    std::shared_ptr<wire::ExtensionClient> c;
    try {
      c = extensionClient(p.uuid, t);
    } catch (const at::TException& e) {
      // Only connecting is repeated, up to 100 times at 100 ms, or about ten seconds of waiting. A
      // call that fails after connecting is not, since the extension may already have acted on it.
      if (attempt < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      glog('W', "extensions.cpp", 205, "Extension not reachable: " + p.name + ": " + e.what());
      return std::nullopt;
    }
    try {
      wire::ExtensionResponse r;
      c->call(r, registry, p.name, req);
      t->close();
      return r;
    } catch (const at::TException& e) {
      glog('W', "extensions.cpp", 210, "Extension call failed: " + registry + " " + p.name + ": " + e.what());
      return std::nullopt;
    }
  }
}

// All values stay JSON strings, numbers included, which agrees with "numerics" being false in the
// result's head.
bj::array rowsJSON(const rowList& rows) {
  bj::array a;
  for (const auto& r : rows) {
    bj::object o;
    for (const auto& [k, v] : r) o[k] = v;
    a.push_back(std::move(o));
  }
  return a;
}

bj::object resultHead(const std::string& name) {
  auto now = std::time(nullptr);
  char cal[64];
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(cal, sizeof cal, "%a %b %e %H:%M:%S %Y UTC", &tm);
  return bj::object{{"name", name},        {"hostIdentifier", flag("specified_identifier")},
                    {"calendarTime", cal}, {"unixTime", static_cast<int64_t>(now)},
                    {"epoch", 0},          {"counter", 0},
                    {"numerics", false}};
}

// One scheduled query with its state. last holds the rows of the latest successful differential
// run and is empty before the first one; snapshot entries leave it untouched.
struct entry {
  std::string name, query;
  double interval = 3600;
  bool snapshot = false;
  std::chrono::steady_clock::time_point due;
  std::optional<rowList> last;
};

// Reads the schedule leniently: unreadable JSON or a missing schedule gives no entries, an entry
// that is not an object is skipped, and a member of the wrong type keeps its default, such as 3600
// seconds for the interval.
std::vector<entry> scheduleOf(const std::string& config) {
  std::vector<entry> out;
  boost::system::error_code ec;
  bj::value v = bj::parse(config, ec);
  if (ec || !v.is_object()) return out;
  const bj::value* s = v.get_object().if_contains("schedule");
  if (!s || !s->is_object()) return out;
  for (const auto& [name, e] : s->get_object()) {
    if (!e.is_object()) continue;
    const auto& o = e.get_object();
    entry x;
    x.name = name;
    if (auto* q = o.if_contains("query"); q && q->is_string()) x.query = q->get_string();
    if (auto* i = o.if_contains("interval"); i && i->is_number()) x.interval = i->to_number<double>();
    if (auto* sn = o.if_contains("snapshot"); sn && sn->is_bool()) x.snapshot = sn->get_bool();
    // An interval of 0, 0.5 or below zero becomes one second, which keeps an entry from being due
    // on every pass.
    if (x.interval < 1) x.interval = 1;
    // Due at once, so every query runs on the first pass instead of after a full interval.
    x.due = std::chrono::steady_clock::now();
    out.push_back(std::move(x));
  }
  return out;
}

// Fetches the configuration, starts the logger, asks its features and then runs the schedule
// without returning. If the configuration cannot be had, conf stays empty and the loop runs with
// no queries.
void runDaemon(const plugin& config, const plugin& logger) {
  std::string conf;
  if (auto r = callPlugin(config, "config", {{"action", "genConfig"}}); r && !r->response.empty())
    if (auto m = r->response[0].find("main"); m != r->response[0].end()) conf = m->second;
  (void)callPlugin(logger, "logger", {{"init", flag("specified_identifier")}, {"log", "{}"}});
  bool statusLines = false;
  // The features answer comes as a set of bits in the status code, so a nonzero code is no failure
  // here. Bit 1 asks for status lines, which are otherwise dropped.
  if (auto r = callPlugin(logger, "logger", {{"action", "features"}})) statusLines = (r->status.code & 1) != 0;
  int minStatus = std::atoi(flag("logger_min_status", "0").c_str());
  auto status = [&](int severity, const std::string& msg) {
    if (!statusLines || severity < minStatus) return;
    bj::object line{{"s", severity},
                    {"f", "scheduler.cpp"},
                    {"i", 83},
                    {"m", msg},
                    {"h", flag("specified_identifier")},
                    {"u", static_cast<int64_t>(std::time(nullptr))}};
    (void)callPlugin(logger, "logger", {{"status", "true"}, {"log", bj::serialize(bj::array{line})}});
  };
  auto schedule = scheduleOf(conf);
  glog('I', "config.cpp", 150,
       "Configuration of " + std::to_string(conf.size()) + " bytes, " + std::to_string(schedule.size()) +
           " scheduled queries");
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    for (auto& e : schedule) {
      if (now < e.due) continue;
      // Counted from the start of this pass, not from the former due time, so runs missed during a
      // slow query are not made up in a burst. An interval of 2.5 gives 2500 ms.
      e.due = now + std::chrono::milliseconds(static_cast<int64_t>(e.interval * 1000));
      rowList rows;
      std::string err;
      // A failed run leaves last as it was, so the next good run is compared with the latest good
      // rows and does not report everything as removed or added.
      if (!runSQL(e.query, rows, err)) {
        status(2, "Error executing scheduled query " + e.name + ": " + err);
        continue;
      }
      bj::object line = resultHead(e.name);
      if (e.snapshot) {
        line["action"] = "snapshot";
        line["snapshot"] = rowsJSON(rows);
        (void)callPlugin(logger, "logger", {{"snapshot", bj::serialize(line)}});
        continue;
      }
      rowList added, removed;
      // Without an earlier run everything counts as added. With rows a and b before and b and c
      // now, c is added and a is removed. Rows are compared as whole rows, whatever their order.
      const rowList before = e.last.value_or(rowList{});
      for (const auto& r : rows)
        if (std::find(before.begin(), before.end(), r) == before.end()) added.push_back(r);
      for (const auto& r : before)
        if (std::find(rows.begin(), rows.end(), r) == rows.end()) removed.push_back(r);
      e.last = rows;
      if (added.empty() && removed.empty()) continue;
      line["diffResults"] = bj::object{{"added", rowsJSON(added)}, {"removed", rowsJSON(removed)}};
      (void)callPlugin(logger, "logger", {{"string", bj::serialize(line)}});
    }
    // Queries run one after another on this thread, so a due entry starts up to 200 ms late, or
    // later while another query is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Silences Thrift's own messages, so that standard error carries the glog lines alone.
  at::GlobalOutput.setOutputFunction([](const char*) {});
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--version") {
      const char* v = std::getenv("HALVARINE_OSQUERYD_VERSION");
      std::string text = v ? v : "5.10.2";
      if (!text.empty()) std::printf("osqueryd version %s\n", text.c_str());
      return 0;
    }
    if (!a.starts_with("--")) continue;
    auto eq = a.find('=');
    // In "--pidfile=/x" the "=" is at 9, which gives the name of 7 letters after the dashes and
    // the value "/x". Later "=" signs stay in the value, a bare flag becomes "true", and a
    // repeated flag keeps its last value.
    flags[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "true" : a.substr(eq + 1);
  }
  std::string pidfile = hostOf(flag("pidfile", "osqueryd.pid"));
  {
    bj::array a;
    for (const auto& s : args) a.push_back(bj::value(s));
    // Keeps the closing slash: "run/osqueryd.pid" gives "run/". Without a slash npos + 1 wraps to
    // 0, so the folder is empty and argv.json lands in the working directory.
    std::string dir = pidfile.substr(0, pidfile.find_last_of('/') + 1);
    // Written and closed before the pidfile, so whoever waits for the pidfile finds the arguments
    // already there. Both exist even when a switch ends the process right afterwards.
    std::ofstream(dir + "argv.json") << bj::serialize(a) << "\n";
    std::ofstream(pidfile) << ::getpid() << "\n";
    if (auto db = flag("database_path"); !db.empty()) ::mkdir(hostOf(db).c_str(), 0700);
  }
  {
    std::string mode = std::getenv("HALVARINE_OSQUERYD") ? std::getenv("HALVARINE_OSQUERYD") : "";
    size_t at = 0;
    while (at < mode.size()) {
      size_t comma = mode.find(',', at);
      // For "exit,rows=5" the first round takes "exit" and goes on at 5; the second finds no
      // comma, takes "rows=5" and ends the loop. A value can hold "=" but no comma.
      std::string sw = mode.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      at = comma == std::string::npos ? mode.size() : comma + 1;
      if (sw.empty()) continue;
      size_t eq = sw.find('=');
      switches.emplace_back(sw.substr(0, eq), eq == std::string::npos ? "" : sw.substr(eq + 1));
    }
  }
  if (has("exit")) {
    glog('E', "init.cpp", 420, "osqueryd asked to end at start");
    return 1;
  }
  if (has("nosocket"))
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  if (has("latesocket")) std::this_thread::sleep_for(std::chrono::seconds(numberOf("latesocket")));

  (void)halvarine::platform::platformDir("pipes", 0755);
  std::string sock = halvarine::platform::pipeSocketPath(flag("extensions_socket"));
  // Kept among the flags for extensionClient, which builds each extension's path from it, and set
  // before any thread could read it. A socket file left by an earlier run is then removed, because
  // binding to an existing path fails.
  flags["extensions_socket_host"] = sock;
  ::unlink(sock.c_str());
  auto server = std::make_shared<at::server::TThreadedServer>(
      std::make_shared<wire::ExtensionManagerProcessor>(std::make_shared<manager>()),
      std::make_shared<at::transport::TServerSocket>(sock),
      std::make_shared<at::transport::TBufferedTransportFactory>(),
      std::make_shared<at::protocol::TBinaryProtocolFactory>());
  // The thread holds its own reference to the server and runs for the life of the process. If
  // serving fails, the whole process ends at once with status 1, without waiting for the other
  // threads.
  std::thread([server] {
    try {
      server->serve();
    } catch (const at::TException& e) {
      glog('E', "extensions.cpp", 120, std::string("Cannot start extension manager: ") + e.what());
      std::_Exit(1);
    }
  }).detach();
  if (has("crash")) {
    int after = numberOf("crash");
    std::thread([after] {
      std::this_thread::sleep_for(std::chrono::seconds(after));
      std::abort();
    }).detach();
  }

  // The required extension within the time limit, else the daemon ends.
  std::string require = flag("extensions_require");
  auto limit = std::chrono::seconds(std::atoi(flag("extensions_timeout", "3").c_str()));
  plugin config, logger;
  {
    std::unique_lock lk(mu);
    // Runs with mu held, on entry and after each wake-up. Without a required extension it is true
    // immediately, so there is no wait at all.
    auto found = [&] {
      for (const auto& [uuid, e] : extensions)
        if (e.name == require) return true;
      return require.empty();
    };
    if (!changed.wait_for(lk, limit, found)) {
      lk.unlock();
      glog('E', "extensions.cpp", 277, "Required extension not found or not loaded: " + require);
      return 1;
    }
    // The map is walked by rising uuid and later matches overwrite earlier ones, so among several
    // extensions offering the same plugin the one registered last is used. The choice is made
    // once, for the whole run.
    for (const auto& [uuid, e] : extensions) {
      if (auto c = e.registry.find("config"); c != e.registry.end() && c->second.contains(flag("config_plugin")))
        config = plugin{uuid, flag("config_plugin")};
      if (auto l = e.registry.find("logger"); l != e.registry.end() && l->second.contains(flag("logger_plugin")))
        logger = plugin{uuid, flag("logger_plugin")};
    }
  }
  glog('I', "extensions.cpp", 300, "Extension " + require + " registered");
  // The extension is pinged as osqueryd pings it; one that stops answering is forgotten.
  int every = std::max(1, std::atoi(flag("extensions_interval", "3").c_str()));
  std::thread([every] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(every));
      std::vector<int64_t> gone;
      {
        std::lock_guard g(mu);
        for (const auto& [uuid, e] : extensions) {
          try {
            std::shared_ptr<at::transport::TTransport> t;
            auto c = extensionClient(uuid, t);
            wire::ExtensionStatus st;
            c->ping(st);
            t->close();
          } catch (const at::TException&) {
            gone.push_back(uuid);
          }
        }
        // Erased after the walk, since removing an entry while the loop stands on it would break
        // the iteration. Tables of a dropped extension are missing from the next query on.
        for (auto u : gone) extensions.erase(u);
      }
    }
  }).detach();
  runDaemon(config, logger);
  return 0;
}
