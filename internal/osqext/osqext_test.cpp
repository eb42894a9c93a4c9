// The wire is osqueryd's: messages are checked against strict-binary bytes written out by hand,
// and a manager in the test talks to a real extension server over a Unix-domain socket.
#include "internal/osqext/osqext.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"
#include "osqwire/Extension.h"
#include "osqwire/ExtensionManager.h"

namespace halvarine::osqext {
namespace {

namespace at = apache::thrift;

// Hand-written wire pieces: big-endian lengths and the bytes of a text.
std::string be32(uint32_t n) { return {char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)}; }
// A text on the wire is its four-byte length and then its bytes, with no terminator: "kyv" becomes
// 00 00 00 03 6b 79 76. Method names, map keys and string values all take this form.
std::string str(std::string_view s) { return be32(static_cast<uint32_t>(s.size())) + std::string(s); }
// A strict message opens with the version bytes 80 01, a zero byte and the message type (1 call, 2
// reply), then the method name and the sequence number. The length 3 must be given, since the
// literal holds a zero byte at which the string would otherwise end.
std::string hdr(uint8_t type, std::string_view name, uint32_t seq) {
  return std::string("\x80\x01\x00", 3) + char(type) + str(name) + be32(seq);
}
// A field opens with its type byte and a big-endian 16-bit id, so field(0x0b, 1) is 0b 00 01. The
// types used below are 08 i32, 0a i64, 0b string, 0c struct, 0d map and 0f list.
std::string field(uint8_t type, uint16_t id) { return {char(type), char(id >> 8), char(id & 0xff)}; }
// The zero byte that ends a struct's fields. It is built by count, because a std::string made from
// the literal "\0" would be empty.
const std::string kStop(1, '\0');

std::string bytesOf(const std::shared_ptr<at::transport::TMemoryBuffer>& b) { return b->getBufferAsString(); }

// Messages are compared as hex so that a mismatch prints readably. The loop takes unsigned chars
// so that bytes from 0x80 up give two digits whatever the sign of plain char.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// The table's one row echoes the first constraint on column a, which shows whether the query
// context reached generate: operator 2 with operand q gives "2:q", and no constraint gives "x".
plugins oneTable() {
  plugins p;
  p.tables.push_back({"t", {{"a", "TEXT"}}, [](const queryContext& q) -> base::Result<rowList> {
                        std::string want;
                        if (auto it = q.constraints.find("a"); it != q.constraints.end() && !it->second.empty())
                          want = std::to_string(it->second[0].op) + ":" + it->second[0].expr;
                        return rowList{{{"a", want.empty() ? "x" : want}}};
                      }});
  return p;
}

// The generated client writes into a memory buffer, and only the send half of each call is used,
// so no server or reply is needed and the buffer holds exactly the request.
TEST(WireTest, ManagerCallsAreOsquerysBytes) {
  auto buf = std::make_shared<at::transport::TMemoryBuffer>();
  auto proto = std::make_shared<at::protocol::TBinaryProtocol>(buf);
  wire::ExtensionManagerClient c(proto);

  wire::InternalExtensionInfo info;
  info.name = "kyv";
  info.version = "1";
  info.sdk_version = "5.0.0";
  info.min_sdk_version = "0.0.0";
  c.send_registerExtension(info, registryOf(oneTable()));
  // A map is written as key type, value type and count, a list as element type and count. The
  // registry nests these: strings to maps, strings to lists, then a list of string maps. The
  // route's keys come in std::map order: id, name, op, type. The first stop ends info, the last
  // one the call's arguments.
  std::string want = hdr(1, "registerExtension", 0) +                           //
                     field(0x0c, 1) +                                           // info
                     field(0x0b, 1) + str("kyv") + field(0x0b, 2) + str("1") +  //
                     field(0x0b, 3) + str("5.0.0") + field(0x0b, 4) + str("0.0.0") + kStop + field(0x0d, 2) +
                     "\x0b\x0d" + be32(1) +                 // registry: one registry
                     str("table") + "\x0b\x0f" + be32(1) +  // one plugin
                     str("t") + "\x0d" + be32(1) +          // one route row
                     "\x0b\x0b" + be32(4) + str("id") + str("column") + str("name") + str("a") + str("op") + str("0") +
                     str("type") + str("TEXT") + kStop;
  EXPECT_EQ(hex(bytesOf(buf)), hex(want));

  // Reading the buffer as a string leaves its bytes in place, so without the reset the query would
  // be compared with the registration still in front of it.
  buf->resetBuffer();
  c.send_query("select 1");
  EXPECT_EQ(hex(bytesOf(buf)), hex(hdr(1, "query", 0) + field(0x0b, 1) + str("select 1") + kStop));
}

TEST(WireTest, TableCallIsAnsweredInOsquerysBytes) {
  plugins p = oneTable();
  // Sequence number 7 has to come back in the reply. The context is itself JSON inside a string
  // value, so the constraint passes through both the Thrift decoder and the JSON parser before the
  // table sees it.
  std::string request = hdr(1, "call", 7) + field(0x0b, 1) + str("table") + field(0x0b, 2) + str("t") + field(0x0d, 3) +
                        "\x0b\x0b" + be32(2) + str("action") + str("generate") + str("context") +
                        str(R"({"constraints":[{"name":"a","list":[{"op":2,"expr":"q"}],"affinity":"TEXT"}]})") + kStop;
  // The status holds an i32 code, the message and an i64 uuid; the two zero words together make
  // the eight bytes of the uuid.
  std::string status =
      field(0x08, 1) + be32(0) + field(0x0b, 2) + str("OK") + field(0x0a, 3) + be32(0) + be32(0) + kStop;
  // In a Thrift result, field 0 is the return value. Here it is a struct with the status as field
  // 1 and the list of rows as field 2; the two stops at the end close that struct and then the
  // result around it.
  std::string want = hdr(2, "call", 7) + field(0x0c, 0) +  // success
                     field(0x0c, 1) + status +             //
                     field(0x0f, 2) + "\x0d" + be32(1) + "\x0b\x0b" + be32(1) + str("a") + str("2:q") + kStop + kStop;
  EXPECT_EQ(hex(serveMessage(p, request)), hex(want));
}

TEST(DispatchTest, PluginsAnswerOsquerysRequests) {
  // The logger below keeps a reference to this vector, so it is declared first and outlives the
  // plugins.
  std::vector<std::pair<logKind, std::string>> logged;
  plugins p = oneTable();
  p.configs.push_back({"kyv", [] { return std::map<std::string, std::string>{{"main", "{}"}}; }});
  p.loggers.push_back({"kyv", [&](logKind k, std::string_view s) { logged.emplace_back(k, std::string(s)); }});

  struct tc {
    std::string registry, item;
    row request;
    int code;
    rowList response;
  };
  // The cases run in order against one logger. Code 1 has two meanings: for "features" it is the
  // mask itself, for an unknown plugin name it is a failure. The unreadable context still gives a
  // row, with "x", because it yields no constraints.
  std::vector<tc> cases = {
      {"config", "kyv", {{"action", "genConfig"}}, 0, {{{"main", "{}"}}}},
      {"logger", "kyv", {{"action", "features"}}, 1, {}},  // bit 0: status lines wanted
      {"logger", "kyv", {{"string", "{\"name\":\"q\"}"}}, 0, {}},
      {"logger", "kyv", {{"snapshot", "{\"name\":\"s\"}"}}, 0, {}},
      {"logger", "kyv", {{"health", "h"}}, 0, {}},
      {"logger", "kyv", {{"init", "osqueryd"}, {"log", "i"}}, 0, {}},
      {"logger", "kyv", {{"status", "true"}, {"log", R"([{"s":1,"m":"a"},{"s":2,"m":"b"}])"}}, 0, {}},
      {"table", "t", {{"action", "columns"}}, 0, {{{"id", "column"}, {"name", "a"}, {"op", "0"}, {"type", "TEXT"}}}},
      {"table", "t", {{"action", "generate"}, {"context", "not json"}}, 0, {{{"a", "x"}}}},
      {"table", "nope", {{"action", "generate"}}, 1, {}},
      {"config", "other", {{"action", "genConfig"}}, 1, {}},
  };
  for (const auto& c : cases) {
    auto a = dispatchCall(p, c.registry, c.item, c.request);
    EXPECT_EQ(a.code, c.code) << c.registry << "/" << c.item;
    EXPECT_EQ(a.response, c.response) << c.registry << "/" << c.item;
  }
  // Five log requests give six entries, since the status batch is split into its two objects. The
  // init entry carries the "log" text, not the value under "init".
  std::vector<std::pair<logKind, std::string>> want = {{logKind::result, "{\"name\":\"q\"}"},
                                                       {logKind::snapshot, "{\"name\":\"s\"}"},
                                                       {logKind::health, "h"},
                                                       {logKind::init, "i"},
                                                       {logKind::status, R"({"s":1,"m":"a"})"},
                                                       {logKind::status, R"({"s":2,"m":"b"})"}};
  EXPECT_EQ(logged, want);
}

// A manager as osqueryd runs it: takes a registration and names the extension's socket.
class testManager : public wire::ExtensionManagerIf {
 public:
  void ping(wire::ExtensionStatus& out) override { out.code = 0; }
  // The generated interface's methods are pure virtual, so those that no test looks at need a body
  // too.
  void call(wire::ExtensionResponse&, const std::string&, const std::string&,
            const wire::ExtensionPluginRequest&) override {}
  void shutdown() override {}
  void extensions(wire::InternalExtensionList&) override {}
  void options(wire::InternalOptionList&) override {}
  void registerExtension(wire::ExtensionStatus& out, const wire::InternalExtensionInfo& info,
                         const wire::ExtensionRegistry& reg) override {
    // Calls arrive on the server's connection threads while the test reads these members from its
    // own.
    base::mutexLock g(mu);
    name = info.name;
    registry = reg;
    out.code = 0;
    // The uuid becomes the suffix of the extension's socket, which is why the tests wait for a
    // path ending in ".42".
    out.uuid = 42;
  }
  void deregisterExtension(wire::ExtensionStatus& out, const wire::ExtensionRouteUUID) override {
    base::mutexLock g(mu);
    deregistered = true;
    out.code = 0;
  }
  void query(wire::ExtensionResponse& out, const std::string& sql) override {
    out.status.code = 0;
    // The SQL comes back as a row, so one query shows both that the text arrived and that rows
    // return.
    out.response = {{{"sql", sql}}};
  }
  void getQueryColumns(wire::ExtensionResponse&, const std::string&) override {}

  base::Mutex mu;
  std::string name GUARDED_BY(mu);
  wire::ExtensionRegistry registry GUARDED_BY(mu);
  bool deregistered GUARDED_BY(mu) = false;
};

// Runs a real Thrift manager on a socket in a temporary directory. It lives in the test's own
// process, so the peer pid an extension sees is getpid().
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "em";
    mgr_ = std::make_shared<testManager>();
    // This server gives each connection its own thread, so an extension that keeps its connection
    // open does not hold up other clients.
    srv_ = std::make_shared<at::server::TThreadedServer>(std::make_shared<wire::ExtensionManagerProcessor>(mgr_),
                                                         std::make_shared<at::transport::TServerSocket>(path_),
                                                         std::make_shared<at::transport::TBufferedTransportFactory>(),
                                                         std::make_shared<at::protocol::TBinaryProtocolFactory>());
    serving_ = std::jthread([this] { srv_->serve(); });
    // The socket appears only once serve() is under way on the other thread; the wait lasts at
    // most about five seconds (500 times 10 ms).
    for (int i = 0; i < 500 && ::access(path_.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    // serve() returns only after stop(), so joining first would hang.
    srv_->stop();
    serving_.join();
  }

  // An extension client of osqueryd's side, on the extension's socket.
  static wire::ExtensionStatus pingExtension(const std::string& path) {
    auto sock = std::make_shared<at::transport::TSocket>(path);
    // An extension that does not answer ends the ping with an exception after five seconds instead
    // of blocking the test.
    sock->setRecvTimeout(5000);
    auto t = std::make_shared<at::transport::TBufferedTransport>(sock);
    t->open();
    wire::ExtensionClient c(std::make_shared<at::protocol::TBinaryProtocol>(t));
    wire::ExtensionStatus st;
    c.ping(st);
    return st;
  }

  // Members are destroyed in reverse order: the thread, then the server, and last the directory
  // that holds its socket.
  testutil::tempDir dir_{"osqext"};
  std::string path_;
  std::shared_ptr<testManager> mgr_;
  std::shared_ptr<at::server::TThreadedServer> srv_;
  std::jthread serving_;
};

TEST_F(ServerTest, RegistersServesAndDeregisters) {
  auto s = extensionServer::create("kyv", "1", endpoint{path_, std::chrono::seconds(5), ::getpid(), nullptr});
  ASSERT_TRUE(s) << s.error().text();
  (*s)->add(oneTable());
  // Written by the serving thread and read only after the join, so it needs no lock. It stays
  // empty if run() never returned.
  std::optional<base::Status> ran;
  std::jthread t([&] { ran = (*s)->run(); });
  std::string ext = path_ + ".42";
  for (int i = 0; i < 500 && ::access(ext.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pingExtension(ext).code, 0);
  (*s)->shutdown();
  t.join();
  ASSERT_TRUE(ran && *ran) << (ran && !*ran ? ran->error().text() : "");
  base::mutexLock g(mgr_->mu);
  EXPECT_EQ(mgr_->name, "kyv");
  EXPECT_TRUE(mgr_->registry.at("table").contains("t"));
  EXPECT_TRUE(mgr_->deregistered);
  EXPECT_NE(::access(ext.c_str(), F_OK), 0) << "the socket goes with the server";
}

TEST_F(ServerTest, QueryRunsThroughTheManager) {
  // Peer pid 0 turns the peer check off, so this test covers the query path alone.
  auto c = managerClient::connect(endpoint{path_, std::chrono::seconds(5), 0, nullptr});
  ASSERT_TRUE(c) << c.error().text();
  auto rows = (*c)->query("select 1");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(*rows, (rowList{{{"sql", "select 1"}}}));
}

// Whether another process than this one gets an answer to a ping on that socket: the child
// writes the ping's bytes and reads; a closed connection reads as nothing.
bool otherProcessAnswered(const std::string& path, const std::string& ping) {
  // A fork is needed because the kernel reports the connecting process's pid, which a thread of
  // the test would share. The child keeps to plain system calls and leaves by _exit, since the
  // other threads do not exist in it and the parent's exit handlers must not run there.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // The parent takes exit code 2 as no answer as well; the caller's count of refused connections
    // is what shows that the child did connect.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    (void)!::write(fd, ping.data(), ping.size());
    char b[64];
    ::_exit(::read(fd, b, sizeof b) > 0 ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 1;
}

TEST_F(ServerTest, OnlyThePeerProcessIsServed) {
  // A manager socket served by another process than osqueryd is not spoken to.
  auto wrong = extensionServer::create("kyv", "1", endpoint{path_, std::chrono::seconds(5), ::getpid() + 1, nullptr});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("not by osqueryd"), std::string::npos) << wrong.error().text();
  // No peer is demanded here, so the failure comes from the missing socket and not from the peer
  // check.
  EXPECT_FALSE(extensionServer::create("kyv", "1", endpoint{dir_ / "none", std::chrono::seconds(1), 0, nullptr}));

  // The extension tied to this process closes the connection of any other.
  std::atomic<int> refused{0};
  // The callback may run on a server thread, hence the atomic. It counts only pids other than this
  // process's own.
  auto s = extensionServer::create("kyv", "1", endpoint{path_, std::chrono::seconds(5), ::getpid(), [&](pid_t p) {
                                                          if (p != ::getpid()) ++refused;
                                                        }});
  ASSERT_TRUE(s) << s.error().text();
  // Declared after the server, so it is joined before the server is destroyed. That join ends only
  // because shutdown() is called at the end of the test.
  std::jthread t([&] { (void)(*s)->run(); });
  std::string ext = path_ + ".42";
  for (int i = 0; i < 500 && ::access(ext.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string ping = hdr(1, "ping", 1) + kStop;
  EXPECT_FALSE(otherProcessAnswered(ext, ping));
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(pingExtension(ext).code, 0) << "osqueryd's own process is served";
  struct stat st {};
  ASSERT_EQ(::stat(ext.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits; what remains must be read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*s)->shutdown();
}

}  // namespace
}  // namespace halvarine::osqext
