/*
 * Checks how Redis replies are parsed, how statements are vetted and how replies become rows,
 * first on byte strings in memory and then against running servers. The RESP tests feed a reader
 * through textSource, which splits the wire text into small reads, and compare the parsed tree as
 * flat text through show. The fixture starts three shared servers and drives them by two routes:
 * info() runs the whole probe through runProbe, and query() calls dbAsk directly. Accounts are
 * installed afresh for each test, while the servers keep their state across tests. cannedRedis
 * stands in for a server where the exact bytes of the replies matter.
 */
#include "internal/agent/probes/redis.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <thread>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/probes/dbservers_testutil.h"
#include "internal/agent/probes/probes_testutil.h"
#include "internal/agent/probes/runner.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A source that hands out the text at most `chunk` bytes a read, then EOF.
redisSource textSource(std::string text, size_t chunk = 7) {
  // The position and the text sit behind shared pointers, so copies of the closure continue from
  // the same place instead of each starting over.
  auto at = std::make_shared<size_t>(0);
  auto t = std::make_shared<std::string>(std::move(text));
  return [at, t, chunk](char* buf, size_t n) -> base::Result<size_t> {
    // The end of the text is a failure and not a read of zero bytes. Its text "EOF" is what the
    // truncated cases below expect as the parse error.
    if (*at >= t->size()) return base::fail("EOF");
    size_t take = std::min({n, chunk, t->size() - *at});
    std::memcpy(buf, t->data() + *at, take);
    *at += take;
    return take;
  };
}

// Flattens a reply for comparison: errors get a leading "-", arrays become bracketed lists. A
// null, an empty string and an empty array all come out as "", so these tests cannot tell them
// apart; the array of a, 2 and null shows as "[a,2,]".
std::string show(const redisReply& r) {
  if (!r.err.empty()) return "-" + r.err;
  if (r.arr.empty()) return r.str;
  std::string out = "[";
  for (size_t i = 0; i < r.arr.size(); ++i) out += (i ? "," : "") + show(r.arr[i]);
  return out + "]";
}

TEST(RESPTest, Replies) {
  struct replyCase {
    std::string wire;
    int maxDepth;
    int64_t budget;
    std::string reply, error;
  };
  // Four arrays around one integer. With maxDepth 3 this still parses, because the outermost array
  // is not counted; one more level in the case below is refused. In the same way maxDepth 0 allows
  // a flat array but no array inside it.
  const std::string nested3 = "*1\r\n*1\r\n*1\r\n*1\r\n:7\r\n";
  // The last three cases pin the budget to the byte: "$100\r\n" is 6 bytes, the body 100 and the
  // closing line end 2, so 108 is just enough and 107 fails. The case with \xff and \xc3 expects
  // bytes that are not valid UTF-8 to be dropped, while the three-byte euro sign stays whole.
  const replyCase cases[] = {
      {"+OK\r\n", 0, 1000, "OK", ""},
      {":42\r\n", 0, 1000, "42", ""},
      {"-ERR unknown command\r\n", 0, 1000, "-ERR unknown command", ""},
      {"$5\r\nhello\r\n", 0, 1000, "hello", ""},
      {"$0\r\n\r\n", 0, 1000, "", ""},
      {"$-1\r\n", 0, 1000, "", ""},
      {"*-1\r\n", 0, 1000, "", ""},
      {"*0\r\n", 0, 1000, "", ""},
      {"*3\r\n$1\r\na\r\n:2\r\n$-1\r\n", 0, 1000, "[a,2,]", ""},
      {"$4\r\na\xff"
       "b\xc3\r\n",
       0, 1000, "ab", ""},
      {"$3\r\n\xe2\x82\xac\r\n", 0, 1000, "\xe2\x82\xac", ""},
      {nested3, 3, 1000, "[[[[7]]]]", ""},
      {"*1\r\n" + nested3, 3, 1000, "", R"(bad array "*1")"},
      {"*1\r\n*1\r\n:1\r\n", 0, 1000, "", R"(bad array "*1")"},
      {"$-2\r\n", 0, 1000, "", R"(bad bulk length "$-2")"},
      {"$x\r\n", 0, 1000, "", R"(bad bulk length "$x")"},
      {"*1025\r\n", 0, 100000, "", R"(bad array "*1025")"},
      {"*-2\r\n", 0, 1000, "", R"(bad array "*-2")"},
      {"+" + std::string(5000, 'a') + "\r\n", 0, 100000, "", "reply line too long"},
      {"%1\r\n+a\r\n+b\r\n", 0, 1000, "", R"(unknown reply type "%")"},
      {"\r\n", 0, 1000, "", "empty reply line"},
      {"$10\r\nabc", 0, 1000, "", "EOF"},
      {"+OK", 0, 1000, "", "EOF"},
      {"$100\r\n" + std::string(100, 'x') + "\r\n", 0, 50, "", "output quota exceeded"},
      {"$100\r\n" + std::string(100, 'x') + "\r\n", 0, 107, "", "output quota exceeded"},
      {"$100\r\n" + std::string(100, 'x') + "\r\n", 0, 108, std::string(100, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 40));
    // The default chunk of 7 bytes makes longer replies arrive in pieces, so the reader has to
    // join lines and bodies across reads.
    redisReader r(textSource(c.wire), c.budget);
    auto got = readRedisReplyMax(r, 0, c.maxDepth);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(show(*got), c.reply);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // Every reply of an exchange comes through one reader, in order.
  redisReader r(textSource("+a\r\n:1\r\n-NOAUTH x\r\n", 3), 1000);
  // With chunks of 3 bytes a read can hold the end of one reply and the start of the next, so the
  // reader must keep what is left over between calls.
  EXPECT_EQ(show(*readRedisReplyMax(r, 0, 0)), "a");
  EXPECT_EQ(show(*readRedisReplyMax(r, 0, 0)), "1");
  EXPECT_EQ(show(*readRedisReplyMax(r, 0, 0)), "-NOAUTH x");
  // Arguments are sent with their byte lengths, so "max memory" travels as one argument of 10
  // bytes despite its space.
  EXPECT_EQ(redisCommand({"CONFIG", "GET", "max memory"}), "*3\r\n$6\r\nCONFIG\r\n$3\r\nGET\r\n$10\r\nmax memory\r\n");
}

TEST(RESPTest, ErrorCodesAndInfoText) {
  // The code is the first word after trimming. A word of 32 characters is still accepted, while
  // one of 33, or an empty text, gives the general "ERR".
  EXPECT_EQ(redisErrCode("  NOAUTH Authentication required. "), "NOAUTH");
  EXPECT_EQ(redisErrCode("WRONGPASS"), "WRONGPASS");
  EXPECT_EQ(redisErrCode(""), "ERR");
  EXPECT_EQ(redisErrCode(std::string(33, 'X') + " long"), "ERR");
  EXPECT_EQ(redisErrCode(std::string(32, 'X') + " long"), std::string(32, 'X'));
  // A line is split at its first colon, so "x:y" stays in the value of os. Headings, lines without
  // a colon and lines with an empty name are skipped, and a repeated name has its values joined
  // with "; ".
  auto f = parseRedisInfo(
      "# Server\r\nredis_version:7.0.15\r\nos:Linux x:y\r\n\r\nnocolon\r\n:empty\r\n"
      "# Keyspace\r\ndb0:keys=1\r\nredis_version:again\n");
  EXPECT_EQ(f, (redisFields{{"redis_version", "7.0.15; again"}, {"os", "Linux x:y"}, {"db0", "keys=1"}}));
}

TEST(RedisQueryTest, CommandCheck) {
  struct checkCase {
    std::string statement;
    std::vector<std::string> words;
    std::string refusal;
  };
  // Command words are returned in upper case, but arguments keep their case, as "server" and
  // "maxmemory" show. A refused statement gives a reason and no words; the empty statement is
  // refused like an unlisted command.
  const checkCase cases[] = {
      {"config get maxmemory", {"CONFIG", "GET", "maxmemory"}, ""},
      {"  INFO   server ", {"INFO", "server"}, ""},
      {"dbsize", {"DBSIZE"}, ""},
      {"acl list", {"ACL", "LIST"}, ""},
      {"slowlog get 10", {"SLOWLOG", "GET", "10"}, ""},
      {"CONFIG GET maxmemory-*", {"CONFIG", "GET", "maxmemory-*"}, ""},
      {"INFO server extra", {}, "INFO takes at most 1 argument(s)"},
      {"ACL LIST x", {}, "ACL LIST takes at most 0 argument(s)"},
      {"CONFIG SET x y", {}, "the command is not on the read-only list"},
      {"KEYS *", {}, "the command is not on the read-only list"},
      {"", {}, "the command is not on the read-only list"},
      {"SLOWLOG GET $x", {}, R"(argument "$x" is not a plain name)"},
      {"INFO " + std::string(65, 'a'), {}, "argument \"" + std::string(65, 'a') + "\" is not a plain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto got = redisCommandCheck(c.statement);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.words);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
}

// The initialisers follow the field order text, error, elements; replies built by these two
// helpers have no error.
redisReply text(std::string s) { return redisReply{std::move(s), "", {}}; }
redisReply list(std::vector<redisReply> a) { return redisReply{"", "", std::move(a)}; }

TEST(RedisQueryTest, RowsOfReplies) {
  struct rowsCase {
    std::string command;
    redisReply reply;
    probeRows rows;
  };
  // Replies that do not fit the shape expected of their command are still handled: a CONFIG name
  // without a value is dropped, and a SLOWLOG entry of two elements falls back to the joined value
  // "1 2". Secrets are reduced too: requirepass becomes "(set)" while an empty masterauth stays
  // empty, a slow command keeps just its first word, and CLIENT rows lose cmd.
  const rowsCase cases[] = {
      {"CONFIG",
       list({text("maxmemory"), text("0"), text("requirepass"), text("pw"), text("masterauth"), text(""), text("x")}),
       {{{"name", "maxmemory"}, {"value", "0"}},
        {{"name", "requirepass"}, {"value", "(set)"}},
        {{"name", "masterauth"}, {"value", ""}}}},
      {"CONFIG", text("OK"), {}},
      {"CLIENT",
       text("id=3 addr=127.0.0.1:5 cmd=client|list name=\nnothing here\n"),
       {{{"id", "3"}, {"addr", "127.0.0.1:5"}, {"name", ""}}}},
      {"DBSIZE", text("12"), {{{"value", "12"}}}},
      {"SLOWLOG", list({}), {{{"value", ""}}}},
      {"SLOWLOG",
       list({list({text("4"), text("1700000000"), text("15"), list({text("config"), text("set"), text("x")})}),
             list({text("1"), text("2")})}),
       {{{"id", "4"}, {"time", "1700000000"}, {"micros", "15"}, {"command", "CONFIG"}}, {{"value", "1 2"}}}},
      {"ACL", list({text("user a on"), text("user b off")}), {{{"value", "user a on"}}, {{"value", "user b off"}}}},
      {"LATENCY",
       list({list({text("command"), list({text("1"), text("2")})}), list({text("x"), text("y"), text("z")})}),
       {{{"command", "1 2"}}, {{"value", "x y z"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(redisRows(c.command, c.reply), c.rows);
  }
}

// Redis 7.0 plain, with requirepass and with ACL users, started once for the suite.
class RedisServerTest : public ::testing::Test {
 protected:
  // One set of servers serves the whole suite, so what one test sends to a server, including its
  // command counters, is visible to the tests after it.
  static void SetUpTestSuite() {
    plain_ = new testutil::loopbackDB("redis", "plain");
    auth_ = new testutil::loopbackDB("redis", "auth");
    acl_ = new testutil::loopbackDB("redis", "acl");
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete auth_;
    delete acl_;
  }
  // The account source is installed for the whole process, so TearDown has to clear it or the
  // accounts of one test would reach the next.
  void SetUp() override { useDBAccounts(accounts_); }
  void TearDown() override { useDBAccounts(nullptr); }

  // Runs the probe with a catalog of its own, so the byte limit can be changed without touching
  // the shared definition. The returned reference points into host_.emitted, to which the next
  // call adds: finish reading one observation, or copy what is needed, before calling again.
  const observationV2& info(const std::string& port, int64_t maxBytes = 262144) {
    probeDef def = probesByID().at("linux.redis_info");
    def.output.max_bytes = maxBytes;
    probeCatalog c{{"linux.redis_info", def}};
    runProbe(host_, base::context::background(),
             testutil::probeItem("redis-linux.redis_info", "linux.redis_info", {{"port", port}}), grants_, c);
    return host_.emitted.back();
  }
  dbResult query(const std::string& statement, const std::string& port) {
    return dbAsk(base::context::background(), 5s, 1 << 20, 500,
                 testutil::probeItem("redis-linux.db_query_redis", "linux.db_query_redis",
                                     {{"query", statement}, {"port", port}}))
        .result;
  }
  // The account is filed under the port of the server, so it applies to that server alone. A
  // second call for the same server replaces the account used by later queries.
  void hold(const testutil::loopbackDB& s, const std::string& user, const std::string& password) {
    accounts_->put("db/redis-" + s.port, user, password);
  }

  static testutil::loopbackDB* plain_;
  static testutil::loopbackDB* auth_;
  static testutil::loopbackDB* acl_;
  testutil::fakeFileHost host_;
  grant::Set grants_ = testutil::grantsOf({});
  std::shared_ptr<testutil::heldAccounts> accounts_ = std::make_shared<testutil::heldAccounts>();
};
testutil::loopbackDB* RedisServerTest::plain_ = nullptr;
testutil::loopbackDB* RedisServerTest::auth_ = nullptr;
testutil::loopbackDB* RedisServerTest::acl_ = nullptr;

TEST_F(RedisServerTest, InfoOfTheThreeServers) {
  const auto& plain = info(plain_->port);
  ASSERT_EQ(plain.status, "ok") << ::testing::PrintToString(plain.errors);
  const auto& d = plain.data->as_object();
  EXPECT_EQ(d.at("address").as_string(), "127.0.0.1:" + plain_->port);
  const auto& row = d.at("rows").as_array().at(0).as_object();
  EXPECT_EQ(row.at("auth_required").as_string(), "false");
  EXPECT_EQ(row.at("config_readable").as_string(), "true");
  EXPECT_EQ(row.at("config.port").as_string(), plain_->port);
  EXPECT_THAT(std::string(row.at("redis_version").as_string()), ::testing::StartsWith("7."));
  EXPECT_EQ(row.at("config.requirepass").as_string(), "");
  // Passes both when replicaof is missing and when it is empty; either way the server is not a
  // replica.
  EXPECT_FALSE(row.contains("config.replicaof") && row.at("config.replicaof").as_string() != "");
  // Copied out now, because the next info() adds to the container that plain and d refer into.
  int64_t rev = d.at("revision").as_int64();
  // Counters move between reads (uptime, memory): the revision does not.
  EXPECT_EQ(info(plain_->port).data->as_object().at("revision").as_int64(), rev);

  // Being refused by the server is a finding and not a failed probe: the status stays "ok" and the
  // row names the error code of each command.
  const auto& auth = info(auth_->port);
  EXPECT_EQ(auth.status, "ok");
  const auto& arow = auth.data->as_object().at("rows").as_array().at(0).as_object();
  EXPECT_EQ(bj::serialize(arow),
            R"({"auth_required":"true","config_error":"NOAUTH","config_readable":"false","info_error":"NOAUTH"})");

  // This server answers INFO without a login but refuses CONFIG, so the two halves of the row must
  // be filled independently.
  const auto& acl = info(acl_->port);
  EXPECT_EQ(acl.status, "ok");
  const auto& crow = acl.data->as_object().at("rows").as_array().at(0).as_object();
  EXPECT_EQ(crow.at("config_readable").as_string(), "false");
  EXPECT_EQ(crow.at("config_error").as_string(), "NOPERM");
  EXPECT_TRUE(crow.contains("redis_version"));

  // 100 bytes cannot hold the INFO reply. What was learned before it, that no login is needed, is
  // kept, and the observation becomes partial instead of an error.
  const auto& cut = info(plain_->port, 100);
  EXPECT_EQ(cut.status, "partial");
  EXPECT_EQ(cut.reasonCode, "quota_exceeded");
  EXPECT_TRUE(cut.data->as_object().at("truncated").as_bool());
  EXPECT_EQ(bj::serialize(cut.data->as_object().at("rows")), R"([{"auth_required":"false"}])");
  EXPECT_THAT(cut.errors, ElementsAre("linux.redis_info: INFO: output quota exceeded"));
}

TEST_F(RedisServerTest, InfoRefusalsAndNothingListening) {
  struct portCase {
    std::string port, reason, error;
  };
  // Port 1 is a valid number, so it passes the range check and fails at the connection, which
  // gives a different reason from the three malformed ports.
  const portCase cases[] = {
      {"0", "invalid_value", R"(linux.redis_info: port "0" is not 1-65535)"},
      {"65536", "invalid_value", R"(linux.redis_info: port "65536" is not 1-65535)"},
      {"63a", "invalid_value", R"(linux.redis_info: port "63a" is not 1-65535)"},
      {"1", "not_found", "linux.redis_info: nothing listens on 127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const auto& o = info(c.port);
    EXPECT_EQ(o.status, "error");
    EXPECT_EQ(o.reasonCode, c.reason);
    EXPECT_THAT(o.errors, ElementsAre(c.error));
    EXPECT_TRUE(!o.data || o.data->is_null());
  }
}

// A peer that answers the one exchange of redis_info with fixed replies: INFO, then the values of
// the configuration names asked, in order.
class cannedRedis {
 public:
  cannedRedis() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind() picks a free one, and getsockname() below reads back which it
    // was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = std::to_string(ntohs(sa.sin_port));
    ::listen(fd_, 1);
  }
  // The thread uses fd_, so it is joined before the socket is closed. The join waits for accept(),
  // which means that a test calling serve() must also connect.
  ~cannedRedis() {
    if (t_.joinable()) t_.join();
    ::close(fd_);
  }
  void serve(std::string replies) {
    t_ = std::thread([this, replies = std::move(replies)] {
      int c = ::accept(fd_, nullptr, nullptr);
      std::string in;
      char buf[4096];
      // All nineteen commands come in one write; the last is CONFIG GET replicaof.
      while (in.find("replicaof\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, size_t(n));
      }
      // Stored before the replies are written, so it is filled by the time a client has read its
      // replies.
      received = in;
      (void)::write(c, replies.data(), replies.size());
      ::shutdown(c, SHUT_WR);
      // Reading on until the client closes leaves no unread input behind; closing a TCP socket
      // that still holds some can reset the connection and lose replies on their way.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  std::string port;
  std::string received;

 private:
  int fd_ = -1;
  std::thread t_;
};

std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

TEST_F(RedisServerTest, ABudgetEndingInsideTheFifthConfigReply) {
  cannedRedis peer;
  std::string infoReply = bulk("# Server\r\nredis_version:7.0.15\r\nuptime_in_seconds:5\r\n");
  std::string replies = infoReply;
  // These are in the order in which the probe asks for the names, since the peer matches replies
  // to questions by position alone.
  const char* values[][2] = {
      {"protected-mode", "yes"}, {"bind", "127.0.0.1"}, {"port", peer.port.c_str()}, {"requirepass", "Sesame-42"}};
  for (auto& v : values) replies += "*2\r\n" + bulk(v[0]) + bulk(v[1]);
  // Ten bytes into the fifth reply: "*2\r\n" takes 4 and "$10\r\n" takes 5, so the budget runs out
  // after the first letter of "masterauth".
  int64_t budget = static_cast<int64_t>(replies.size()) + 10;
  replies += "*2\r\n" + bulk("masterauth") + bulk("Hidden-Too-7");
  peer.serve(replies);
  const auto& o = info(peer.port, budget);
  // No account is held for this port, so no login may be sent. The search is case-sensitive, so
  // the name "masterauth" does not match it.
  EXPECT_EQ(peer.received.find("AUTH"), std::string::npos);
  EXPECT_THAT(peer.received, ::testing::StartsWith("*1\r\n$4\r\nINFO\r\n*3\r\n$6\r\nCONFIG\r\n$3\r\nGET\r\n"));
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "quota_exceeded");
  // The error text is masked as free text: after the secret's name its first word is taken for it.
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_THAT(o.errors[0], ::testing::StartsWith("linux.redis_info: CONFIG GET masterauth: "));
  EXPECT_THAT(o.errors[0], ::testing::EndsWith(" quota exceeded"));
  const auto& row = o.data->as_object().at("rows").as_array().at(0).as_object();
  EXPECT_EQ(row.at("config.bind").as_string(), "127.0.0.1");
  // One failed CONFIG GET is enough to make this false, although the values read before it stay in
  // the row.
  EXPECT_EQ(row.at("config_readable").as_string(), "false");
  EXPECT_FALSE(row.contains("config.masterauth"));
  EXPECT_EQ(row.at("redis_version").as_string(), "7.0.15");
  // The password is a numbered placeholder.
  std::string pw(row.at("config.requirepass").as_string());
  EXPECT_NE(pw, "Sesame-42");
  EXPECT_FALSE(pw.empty());
  EXPECT_THAT(bj::serialize(o.data->as_object()), ::testing::Not(HasSubstr("Sesame-42")));
}

TEST_F(RedisServerTest, Queries) {
  auto mem = query("config GET maxmemory", plain_->port);
  ASSERT_TRUE(mem.answered()) << mem.err->text();
  EXPECT_EQ(mem.identity, "local");
  EXPECT_THAT(mem.rows, ElementsAre(probeRow{{"name", "maxmemory"}, {"value", "0"}}));
  EXPECT_THAT(query("DBSIZE", plain_->port).rows, ElementsAre(probeRow{{"value", "0"}}));
  EXPECT_THAT(query("SLOWLOG GET", plain_->port).rows, ElementsAre(probeRow{{"value", ""}}));
  auto clients = query("CLIENT LIST", plain_->port);
  ASSERT_EQ(clients.rows.size(), 1u);
  EXPECT_TRUE(clients.rows[0].contains("addr"));
  // The one client listed is the connection of the query itself; its cmd field is left out of the
  // row.
  EXPECT_FALSE(clients.rows[0].contains("cmd"));

  auto refusedNoAuth = query("DBSIZE", auth_->port);
  EXPECT_EQ(refusedNoAuth.reasonCode, "access_denied");
  EXPECT_EQ(refusedNoAuth.err->text(), "NOAUTH: the server refused DBSIZE");

  // An empty user name means a login by password alone, as a server with requirepass expects.
  hold(*auth_, "", auth_->text("password"));
  auto pass = query("config get requirepass", auth_->port);
  ASSERT_TRUE(pass.answered()) << pass.err->text();
  EXPECT_EQ(pass.identity, "account");
  EXPECT_THAT(pass.rows, ElementsAre(probeRow{{"name", "requirepass"}, {"value", "(set)"}}));

  hold(*acl_, acl_->text("user"), acl_->text("password"));
  auto rules = query("ACL LIST", acl_->port);
  ASSERT_TRUE(rules.answered()) << rules.err->text();
  ASSERT_EQ(rules.rows.size(), 3u);
  // Redis lists the passwords of ACL users as SHA-256 hashes of 64 hex digits, which must not
  // reach a row; the next check finds the marker put in their place.
  for (const auto& r : rules.rows) EXPECT_THAT(r.at("value"), ::testing::Not(::testing::ContainsRegex("[0-9a-f]{64}")));
  EXPECT_THAT(rules.rows[1].at("value"), HasSubstr("#(hash)"));
  // This account logs in but may not run CONFIG. NOPERM concerns the command and not the login, so
  // the account must not be noted as refused.
  hold(*acl_, acl_->text("limited_user"), acl_->text("limited_password"));
  auto noperm = query("CONFIG GET maxmemory", acl_->port);
  EXPECT_EQ(noperm.reasonCode, "access_denied");
  EXPECT_EQ(noperm.err->text(), "NOPERM: the server refused CONFIG");
  { EXPECT_TRUE(accounts_->noted().empty()); }

  // Stopped by the list of allowed commands, hence a reason of its own, distinct from a refusal by
  // the server.
  EXPECT_EQ(query("KEYS *", plain_->port).reasonCode, "permission_boundary");
  auto closed = query("DBSIZE", "1");
  EXPECT_EQ(closed.reasonCode, "not_found");
  EXPECT_EQ(closed.err->text(), "nothing listens on 127.0.0.1:1");
}

TEST_F(RedisServerTest, AWrongPasswordSendsNoCommand) {
  hold(*acl_, acl_->text("user"), "wrong");
  auto refused = query("DBSIZE", acl_->port);
  EXPECT_EQ(refused.reasonCode, "access_denied");
  EXPECT_EQ(refused.err->text(), "the monitoring account entered in KYV was refused (WRONGPASS)");
  { EXPECT_THAT(accounts_->noted(), ElementsAre("db/redis-" + acl_->port)); }
  // The server's own counters serve as the evidence: AUTH was counted and DBSIZE was not, so the
  // command did not follow the failed login. This holds as long as no other test sends DBSIZE to
  // acl_, because the counters last for the whole suite.
  hold(*acl_, acl_->text("user"), acl_->text("password"));
  auto stats = query("INFO commandstats", acl_->port);
  ASSERT_TRUE(stats.answered()) << stats.err->text();
  ASSERT_EQ(stats.rows.size(), 1u);
  EXPECT_TRUE(stats.rows[0].contains("cmdstat_auth"));
  EXPECT_FALSE(stats.rows[0].contains("cmdstat_dbsize"));
}

}  // namespace
}  // namespace halvarine::agent
