/*
 * Connects to osquery's extension manager over a Unix socket with Thrift and serves config, table
 * and logger plugins back to it. run registers the plugins through managerClient, listens on a
 * socket named after the uuid it was given, and serves until shutdown, a failed ping or a server
 * error. Calls pass from extensionHandler to dispatchCall, which picks the plugin by registry and
 * name. The serving thread, the pinger and callers of shutdown share the stopping and listening
 * flags under one mutex. Plugins have to be added before run.
 */
#include "internal/osqext/osqext.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "internal/base/mutex.h"
#include "osqwire/Extension.h"
#include "osqwire/ExtensionManager.h"

namespace halvarine::osqext {

namespace at = apache::thrift;
namespace bj = boost::json;

namespace {

// Containers from the peer are bounded; strings and whole messages by Thrift's configuration
// (100 MiB a message).
constexpr int32_t kContainerLimit = 1 << 20;

// Thrift writes its own notes to standard error; the callers report what failed themselves.
void quietThrift() {
  // GlobalOutput belongs to the whole process, so this silences Thrift everywhere in it; the once
  // flag keeps concurrent callers from replacing the function at the same time.
  static std::once_flag once;
  std::call_once(once, [] { at::GlobalOutput.setOutputFunction([](const char*) {}); });
}

// Client and server both take their protocol from here. The zero adds no string limit of its own,
// and the two flags write the version header and reject messages that lack it.
std::shared_ptr<at::protocol::TProtocolFactory> strictProtocol() {
  quietThrift();
  return std::make_shared<at::protocol::TBinaryProtocolFactory>(0, kContainerLimit, true, true);
}

// Zero and negative durations give 0, which TSocket takes as no timeout; long ones are capped at
// INT32_MAX milliseconds, about 24.8 days, so the cast cannot overflow.
int millis(base::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0 : ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Accepts numbers as well as strings, so 2 and "2" read alike; booleans, doubles, nulls and
// containers give the empty text.
std::string textOf(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return "";
}

callAnswer failed(std::string message) { return callAnswer{1, std::move(message), {}}; }

std::string value(const row& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? "" : it->second;
}

// Serves both registration and the "columns" action, so the two describe a table in the same way.
rowList columnRoutes(const tablePlugin& t) {
  rowList out;
  for (const auto& c : t.columns) out.push_back({{"id", "column"}, {"name", c.name}, {"type", c.type}, {"op", "0"}});
  return out;
}

// A table without a generate function gets a default answer, while an error from generate becomes
// code 1 with the error's text.
callAnswer callTable(const tablePlugin& t, const row& request) {
  std::string action = value(request, "action");
  if (action == "columns") return callAnswer{0, "OK", columnRoutes(t)};
  if (action != "generate") return failed("table " + t.name + ": unknown action " + action);
  if (!t.generate) return callAnswer{};
  auto rows = t.generate(parseQueryContext(value(request, "context")));
  if (!rows) return failed(rows.error().text());
  return callAnswer{0, "OK", std::move(*rows)};
}

// For "features" the status code carries the feature value instead of success or failure.
// Otherwise the first key found decides the kind, so a request with both "string" and "snapshot"
// is logged as a result only.
callAnswer callLogger(const loggerPlugin& l, const row& request) {
  if (value(request, "action") == "features") return callAnswer{l.features, "OK", {}};
  if (!l.log) return callAnswer{};
  if (auto it = request.find("string"); it != request.end()) {
    l.log(logKind::result, it->second);
  } else if (auto it = request.find("snapshot"); it != request.end()) {
    l.log(logKind::snapshot, it->second);
  } else if (auto it = request.find("health"); it != request.end()) {
    l.log(logKind::health, it->second);
  } else if (request.contains("init")) {
    // Here the "init" key only marks the kind; the text itself is under "log", as it is for
    // "status".
    l.log(logKind::init, value(request, "log"));
  } else if (request.contains("status")) {
    // A batch of status entries, one JSON array; each entry is handed on by itself.
    boost::system::error_code ec;
    bj::value v = bj::parse(value(request, "log"), ec);
    if (!ec && v.is_array())
      for (const auto& e : v.get_array()) l.log(logKind::status, bj::serialize(e));
  }
  return callAnswer{};
}

// Holds the plugins by reference, so they must outlive the server. The threaded server runs each
// connection on its own thread, so plugin callbacks can run at the same time.
class extensionHandler : public wire::ExtensionIf {
 public:
  explicit extensionHandler(const plugins& p) : p_(p) {}
  void ping(wire::ExtensionStatus& out) override {
    out.code = 0;
    out.message = "OK";
  }
  void call(wire::ExtensionResponse& out, const std::string& registry, const std::string& item,
            const wire::ExtensionPluginRequest& request) override {
    callAnswer a = dispatchCall(p_, registry, item, request);
    out.status.code = a.code;
    out.status.message = std::move(a.message);
    out.response = std::move(a.response);
  }
  // A shutdown request from the peer does nothing; serving ends through extensionServer::shutdown
  // or a failed ping.
  void shutdown() override {}

 private:
  const plugins& p_;
};

// A server socket that serves one peer process only: every other connection is closed as it
// is accepted, and the socket file is owner-only.
class peerServerSocket : public at::transport::TServerSocket {
 public:
  peerServerSocket(const std::string& path, pid_t peer, std::function<void(pid_t)> refused)
      : TServerSocket(path), path_(path), peer_(peer), refused_(std::move(refused)) {}
  void listen() override {
    // The socket file exists only once the base class has bound it, so its mode is set afterwards.
    TServerSocket::listen();
    ::chmod(path_.c_str(), 0600);
  }

 protected:
  // Loops past refused peers, so the server's accept loop sees only connections it may serve. A
  // peer_ of 0 turns the check off; otherwise a process id that could not be read is 0 and is
  // refused.
  std::shared_ptr<at::transport::TTransport> acceptImpl() override {
    for (;;) {
      auto t = TServerSocket::acceptImpl();
      if (peer_ == 0) return t;
      auto s = std::dynamic_pointer_cast<at::transport::TSocket>(t);
      pid_t got = s ? peerPidOf(s->getSocketFD()) : 0;
      if (got == peer_) return t;
      if (refused_) refused_(got);
      t->close();
    }
  }

 private:
  std::string path_;
  pid_t peer_;
  std::function<void(pid_t)> refused_;
};

}  // namespace

// Text that is not a JSON object with a constraints array gives an empty context, and malformed
// elements are skipped. For example, {"constraints":[{"name":"pid","list":[{"op":2,"expr":"7"}]}]}
// gives "pid" one constraint with op 2 and expr "7".
queryContext parseQueryContext(std::string_view json) {
  queryContext q;
  boost::system::error_code ec;
  bj::value v = bj::parse(json, ec);
  if (ec || !v.is_object()) return q;
  const bj::value* cs = v.get_object().if_contains("constraints");
  if (!cs || !cs->is_array()) return q;
  for (const auto& c : cs->get_array()) {
    if (!c.is_object()) continue;
    const auto& o = c.get_object();
    const bj::value* name = o.if_contains("name");
    const bj::value* list = o.if_contains("list");
    if (!name || !name->is_string()) continue;
    // The entry is made before the list is checked, so a named column without constraints is still
    // present, with an empty vector. A repeated name appends to the same vector.
    auto& out = q.constraints[std::string(name->get_string())];
    if (!list || !list->is_array()) continue;
    for (const auto& e : list->get_array()) {
      if (!e.is_object()) continue;
      const bj::value* op = e.get_object().if_contains("op");
      const bj::value* expr = e.get_object().if_contains("expr");
      constraint k;
      if (op) {
        std::string t = textOf(*op);
        k.op = t.empty() ? 0 : std::atoi(t.c_str());
      }
      if (expr) k.expr = textOf(*expr);
      out.push_back(std::move(k));
    }
  }
  return q;
}

// Indexing alone creates the config and logger entries, with empty row lists; only tables have
// routes to declare.
std::map<std::string, std::map<std::string, rowList>> registryOf(const plugins& p) {
  std::map<std::string, std::map<std::string, rowList>> reg;
  for (const auto& c : p.configs) reg["config"][c.name];
  for (const auto& t : p.tables) reg["table"][t.name] = columnRoutes(t);
  for (const auto& l : p.loggers) reg["logger"][l.name];
  return reg;
}

// The first plugin with a matching name answers. An unknown registry and an unknown name both fall
// through to the failure at the end.
callAnswer dispatchCall(const plugins& p, std::string_view registry, std::string_view item, const row& request) {
  if (registry == "config") {
    for (const auto& c : p.configs) {
      if (c.name != item) continue;
      if (value(request, "action") != "genConfig") return callAnswer{};
      // The answer holds exactly one row, which stays empty when the plugin has no generate
      // function.
      rowList out{row{}};
      if (c.generate) out[0] = c.generate();
      return callAnswer{0, "OK", std::move(out)};
    }
  } else if (registry == "table") {
    for (const auto& t : p.tables)
      if (t.name == item) return callTable(t, request);
  } else if (registry == "logger") {
    for (const auto& l : p.loggers)
      if (l.name == item) return callLogger(l, request);
  }
  return failed(fmt::format("no {} plugin named {}", registry, item));
}

// Runs one serialized request through the same handler and protocol as the live server, with
// memory buffers in place of a socket. A Thrift exception gives an empty reply.
std::string serveMessage(const plugins& p, std::string_view request) {
  auto in = std::make_shared<at::transport::TMemoryBuffer>();
  in->write(reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()));
  auto out = std::make_shared<at::transport::TMemoryBuffer>();
  auto f = strictProtocol();
  wire::ExtensionProcessor proc(std::make_shared<extensionHandler>(p));
  try {
    proc.process(f->getProtocol(in), f->getProtocol(out), nullptr);
  } catch (const at::TException&) {
    return "";
  }
  return out->getBufferAsString();
}

// The kernel records these credentials when the connection is set up, so the peer cannot choose
// them. Failure gives 0, which matches no expected process.
pid_t peerPidOf(int fd) {
  ucred c{};
  socklen_t n = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) return 0;
  return c.pid;
}

// ---- manager client ----

struct managerClient::impl {
  base::Mutex mu;  // one call at a time on the connection
  // Kept beside the buffered transport because the peer check and interrupt need the descriptor
  // itself.
  std::shared_ptr<at::transport::TSocket> sock;
  std::shared_ptr<at::transport::TTransport> transport;
  std::unique_ptr<wire::ExtensionManagerClient> client GUARDED_BY(mu);
};

// One timeout bounds connecting, receiving and sending separately, so a whole call can take longer
// than it.
base::Result<std::unique_ptr<managerClient>> managerClient::connect(const endpoint& e) {
  quietThrift();
  std::unique_ptr<managerClient> c(new managerClient());
  c->impl_ = std::make_unique<impl>();
  auto& i = *c->impl_;
  i.sock = std::make_shared<at::transport::TSocket>(e.socketPath);
  i.sock->setConnTimeout(millis(e.timeout));
  i.sock->setRecvTimeout(millis(e.timeout));
  i.sock->setSendTimeout(millis(e.timeout));
  i.transport = std::make_shared<at::transport::TBufferedTransport>(i.sock);
  try {
    i.transport->open();
  } catch (const at::TException& ex) {
    return base::fail(fmt::format("extension manager {}: {}", e.socketPath, ex.what()));
  }
  // The peer is checked before the client is made, so no Thrift message goes to a process other
  // than the expected one.
  if (e.peerPid != 0) {
    pid_t got = peerPidOf(i.sock->getSocketFD());
    if (got != e.peerPid) {
      i.transport->close();
      return base::fail(
          fmt::format("extension manager {}: served by process {}, not by osqueryd {}", e.socketPath, got, e.peerPid));
    }
  }
  base::mutexLock g(i.mu);
  i.client = std::make_unique<wire::ExtensionManagerClient>(strictProtocol()->getProtocol(i.transport));
  return c;
}

// An exception leaving a destructor would end the program, so a failed close is swallowed.
managerClient::~managerClient() {
  if (!impl_) return;
  try {
    impl_->transport->close();
  } catch (const at::TException&) {
  }
}

// Both a nonzero status and a transport failure count as a failed ping. It waits for mu, so
// another call in progress delays it.
base::Status managerClient::ping() {
  base::mutexLock g(impl_->mu);
  try {
    wire::ExtensionStatus st;
    impl_->client->ping(st);
    if (st.code != 0) return base::fail("extension manager ping: " + st.message);
  } catch (const at::TException& ex) {
    return base::fail(std::string("extension manager ping: ") + ex.what());
  }
  return base::ok();
}

// The uuid returned identifies this extension from then on: run builds the socket path from it and
// deregisterExtension needs it.
base::Result<int64_t> managerClient::registerExtension(
    std::string_view name, std::string_view version,
    const std::map<std::string, std::map<std::string, rowList>>& registry) {
  wire::InternalExtensionInfo info;
  info.name = name;
  info.version = version;
  info.sdk_version = kSdkVersion;
  info.min_sdk_version = "0.0.0";
  base::mutexLock g(impl_->mu);
  try {
    wire::ExtensionStatus st;
    impl_->client->registerExtension(st, info, registry);
    if (st.code != 0) return base::fail("register extension: " + st.message);
    return st.uuid;
  } catch (const at::TException& ex) {
    return base::fail(std::string("register extension: ") + ex.what());
  }
}

base::Status managerClient::deregisterExtension(int64_t uuid) {
  base::mutexLock g(impl_->mu);
  try {
    wire::ExtensionStatus st;
    impl_->client->deregisterExtension(st, uuid);
    if (st.code != 0) return base::fail("deregister extension: " + st.message);
  } catch (const at::TException& ex) {
    return base::fail(std::string("deregister extension: ") + ex.what());
  }
  return base::ok();
}

// query attaches this as the cause when the manager answered with a nonzero status, which sets a
// refused statement apart from a broken connection.
const base::Error& errRefused() {
  static const base::Error e("osqueryd refused the query");
  return e;
}

const base::Error& errTimedOut() {
  static const base::Error e("timed out");
  return e;
}

// TTransportException derives from TException, so it has to be caught first; otherwise a timeout
// would be reported without errTimedOut as its cause.
base::Result<rowList> managerClient::query(std::string_view sql) {
  base::mutexLock g(impl_->mu);
  try {
    wire::ExtensionResponse r;
    impl_->client->query(r, std::string(sql));
    if (r.status.code != 0) return base::fail(base::Error(r.status.message, errRefused()));
    return std::move(r.response);
  } catch (const at::transport::TTransportException& ex) {
    std::string text = std::string("query: ") + ex.what();
    if (ex.getType() == at::transport::TTransportException::TIMED_OUT)
      return base::fail(base::Error(text, errTimedOut()));
    return base::fail(text);
  } catch (const at::TException& ex) {
    return base::fail(std::string("query: ") + ex.what());
  }
}

// Shutting the socket down wakes a thread blocked in a read, and its call returns an error. The
// connection is not reopened, so later calls on this client fail too.
void managerClient::interrupt() {
  // Not under mu: the call in progress holds it. The descriptor stays open until the client goes.
  if (int fd = impl_->sock->getSocketFD(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// ---- extension server ----

struct extensionServer::impl {
  std::string name;
  std::string version;
  endpoint manager;
  std::unique_ptr<managerClient> client;
  // Must not change once run has started, because the handler reads it without a lock.
  plugins p;
  base::Mutex mu;
  std::condition_variable cv;
  // Set by shutdown, by a failed ping and at the end of serving, and never cleared, so a later run
  // returns at once.
  bool stopping GUARDED_BY(mu) = false;
  // Becomes true in preServe; until then the server is not stopped directly and stopping alone
  // carries the request.
  bool listening GUARDED_BY(mu) = false;
  std::shared_ptr<at::server::TThreadedServer> server GUARDED_BY(mu);
  // Empty until run has registered the extension.
  std::string path GUARDED_BY(mu);
};

namespace {

// Lets a shutdown asked for before the server listened take effect once it does.
class serveEvents : public at::server::TServerEventHandler {
 public:
  explicit serveEvents(std::function<void()> onServe) : onServe_(std::move(onServe)) {}
  void preServe() override { onServe_(); }

 private:
  std::function<void()> onServe_;
};

}  // namespace

base::Result<std::unique_ptr<extensionServer>> extensionServer::create(std::string name, std::string version,
                                                                       const endpoint& manager) {
  auto c = managerClient::connect(manager);
  if (!c) return base::fail(c.error());
  std::unique_ptr<extensionServer> s(new extensionServer());
  s->impl_ = std::make_unique<impl>();
  s->impl_->name = std::move(name);
  s->impl_->version = std::move(version);
  s->impl_->manager = manager;
  s->impl_->client = std::move(*c);
  return s;
}

// Defined here because impl is a complete type only in this file, and unique_ptr needs that to
// delete it.
extensionServer::~extensionServer() = default;

// Appends to what is already there. During serving, a push_back could move the elements a handler
// is reading.
void extensionServer::add(plugins p) {
  auto& mine = impl_->p;
  for (auto& c : p.configs) mine.configs.push_back(std::move(c));
  for (auto& t : p.tables) mine.tables.push_back(std::move(t));
  for (auto& l : p.loggers) mine.loggers.push_back(std::move(l));
}

std::string extensionServer::socketPath() {
  base::mutexLock g(impl_->mu);
  return impl_->path;
}

// The server pointer is copied under the lock and stopped outside it, so stop cannot block others
// waiting for mu, and the copy keeps the server alive meanwhile. Before run has begun, the flag
// alone makes run return without registering.
void extensionServer::shutdown() {
  std::shared_ptr<at::server::TThreadedServer> srv;
  {
    base::mutexLock g(impl_->mu);
    impl_->stopping = true;
    if (impl_->listening) srv = impl_->server;
  }
  impl_->cv.notify_all();
  if (srv) srv->stop();
}

// Blocks the calling thread until serving ends. A requested stop counts as success; a server error
// or a lost manager is returned as a failure.
base::Status extensionServer::run() {
  auto& i = *impl_;
  {
    base::mutexLock g(i.mu);
    if (i.stopping) return base::ok();
  }
  auto uuid = i.client->registerExtension(i.name, i.version, registryOf(i.p));
  if (!uuid) return base::fail(uuid.error());
  // Registration comes first because the path needs the uuid: manager path /run/osq.em and uuid
  // 4711 give /run/osq.em.4711. A file left at that path would make the bind fail, so it is
  // removed before listening.
  std::string path = i.manager.socketPath + "." + std::to_string(*uuid);
  ::unlink(path.c_str());
  auto sock = std::make_shared<peerServerSocket>(path, i.manager.peerPid, i.manager.refused);
  auto srv = std::make_shared<at::server::TThreadedServer>(
      std::make_shared<wire::ExtensionProcessor>(std::make_shared<extensionHandler>(i.p)), sock,
      std::make_shared<at::transport::TBufferedTransportFactory>(), strictProtocol());
  // The handler is held by the server: it names the server without owning it.
  auto* raw = srv.get();
  srv->setServerEventHandler(std::make_shared<serveEvents>([&i, raw] {
    bool stop = false;
    {
      // Setting listening and reading stopping under one lock mirrors shutdown, which sets
      // stopping and reads listening. Whichever comes second sees the other's flag and stops the
      // server, so no request is lost between them.
      base::mutexLock g(i.mu);
      i.listening = true;
      stop = i.stopping;
    }
    if (stop) raw->stop();
  }));
  {
    // Published before serve, so the server pointer is set by the time listening becomes true.
    base::mutexLock g(i.mu);
    i.server = srv;
    i.path = path;
  }

  // The manager is pinged while the extension serves: osqueryd gone ends the serving.
  std::optional<base::Error> lost;
  std::jthread pinger([&](std::stop_token st) {
    for (;;) {
      {
        base::mutexLock lk(i.mu);
        auto until = std::chrono::steady_clock::now() + pingEvery_;
        // The wait can wake early or for no reason, so the flags and the deadline are checked
        // again each time.
        while (!i.stopping && !st.stop_requested() && std::chrono::steady_clock::now() < until)
          i.cv.wait_until(lk.native(), until);
        if (i.stopping || st.stop_requested()) return;
      }
      // The ping runs without i.mu, so a slow manager does not hold up shutdown or socketPath.
      if (auto p = i.client->ping(); !p) {
        // Needs no lock: only this thread writes it, and run reads it after the join.
        lost = p.error();
        bool listening = false;
        {
          base::mutexLock g(i.mu);
          i.stopping = true;
          listening = i.listening;
        }
        // If the server is not listening yet, preServe will find stopping set and stop it there.
        if (listening) srv->stop();
        return;
      }
    }
  });

  std::optional<base::Error> failure;
  try {
    srv->serve();
  } catch (const at::TException& ex) {
    failure = base::Error(std::string("extension server: ") + ex.what());
  }
  {
    base::mutexLock g(i.mu);
    // serve can also end by an exception, with no one having asked for a stop, so the flag is set
    // here to release the pinger.
    i.stopping = true;
  }
  // Wakes the pinger from its wait; request_stop does not signal this condition variable, so
  // without the notify the join could last a full ping interval.
  i.cv.notify_all();
  pinger.request_stop();
  pinger.join();
  // With the manager lost there is nobody to deregister from. Otherwise this is a last courtesy,
  // and its failure does not change the result.
  if (!lost) (void)i.client->deregisterExtension(*uuid);
  ::unlink(path.c_str());
  // When both happened, the server's own error is the one returned.
  if (failure) return base::fail(*failure);
  if (lost) return base::fail(base::wrap("extension manager lost", *lost));
  return base::ok();
}

}  // namespace halvarine::osqext
