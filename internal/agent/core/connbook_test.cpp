/*
 * Tests the connection book against real files, the process-wide proxy and source address, and
 * loopback sockets. The fixture gives each test its own data directory and a log capture, and
 * clears the process-wide settings afterwards. The explanation tests provoke failures through the
 * dialer, a proxy tunnel or a TLS handshake and compare the resulting sentence. Wordings from
 * another platform are fed in as plain text. The reset tests fill a data directory, run the reset
 * and check what went and what stayed.
 */
#include "internal/agent/core/connbook.h"

#include <gtest/gtest.h>

#include "internal/platform/unprivileged_testutil.h"
#include <sys/stat.h>

#include <csignal>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/ctx.h"
#include "internal/httpx/conn.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/testing/servers.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ht = httpx::testing;

using halvarine::testutil::readFile;

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. A
// path that cannot be read gives 0, so a comparison with 0600 fails for a missing file.
mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ConnBookTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"connbook"};
  void SetUp() override {
    root_ = tmp_.str();
    // The data directory sits one level below the root, which leaves room beside it for paths that
    // do not exist yet, such as missing-dir and fresh/data.
    dir_ = root_ + "/data";
    ::mkdir(dir_.c_str(), 0700);
    log_.addSink(cap_);
  }
  // Proxy and source address belong to the process, not to the book, so a value left behind would
  // steer the dials of the next test.
  void TearDown() override {
    httpx::SetProxy(nullptr);
    httpx::SetSourceIP(std::nullopt);
  }
  std::string root_, dir_;
  base::logger log_;
  std::shared_ptr<base::captureSink> cap_ = std::make_shared<base::captureSink>();
};

TEST_F(ConnBookTest, ConnFileRoundTrip) {
  EXPECT_EQ(loadConn(dir_), connState{});
  connState st{"https://a:443|fp", "", "pin"};
  st.save(dir_);
  // The exact text fixes the member names and their order, and shows that the empty origin is left
  // out instead of being written as "".
  EXPECT_EQ(readFile(dir_ + "/conn.json"), R"({"applied":"https://a:443|fp","tofu_pin":"pin"})");
  EXPECT_EQ(modeOf(dir_ + "/conn.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ + "/conn.json.tmp"));
  EXPECT_EQ(loadConn(dir_), st);
  // Saving an empty state replaces the earlier members with an empty object; the file itself
  // stays.
  connState{}.save(dir_);
  EXPECT_EQ(readFile(dir_ + "/conn.json"), "{}");

  struct {
    const char* file;
    connState want;
  } damaged[] = {
      {R"({"applied":"x","tofu_pin":)", {}},
      {R"({"applied":5,"tofu_origin":"o","tofu_pin":"p"})", {"", "o", "p"}},
      {R"(["applied"])", {}},
      {"", {}},
  };
  // The cut-off text yields nothing although its first member was complete, since parsing fails as
  // a whole. The number in "applied" costs that one member, while "o" and "p" load. An array and
  // an empty file both give the empty state.
  for (const auto& c : damaged) {
    std::ofstream(dir_ + "/conn.json", std::ios::trunc) << c.file;
    EXPECT_EQ(loadConn(dir_), c.want) << c.file;
  }
  // A failed save leaves the old file.
  std::ofstream(dir_ + "/conn.json", std::ios::trunc) << R"({"applied":"old"})";
  connState{"new", "", ""}.save(root_ + "/missing-dir");
  EXPECT_EQ(loadConn(dir_).Applied, "old");
}

TEST_F(ConnBookTest, AppliedWantedAndTexts) {
  connBook book(dir_, log_);
  book.fill(connState{"t0", "https://o:443", "pin0"}, "problem at start");
  EXPECT_EQ(book.connApplied(), "t0");
  EXPECT_EQ(book.tofu(), (std::pair<std::string, std::string>{"https://o:443", "pin0"}));
  EXPECT_EQ(book.view().problem, "problem at start");

  book.setApplied("https://kyv:443|fp");
  EXPECT_EQ(book.tofu(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(loadConn(dir_), (connState{"https://kyv:443|fp", "", ""}));
  book.setTOFU("https://kyv:443", "p1");
  // Recording the pin rewrites the whole file, so the target applied before must still be in it.
  EXPECT_EQ(loadConn(dir_), (connState{"https://kyv:443|fp", "https://kyv:443", "p1"}));

  Config c;
  c.Server = "https://kyv.lan/";
  c.Port = 8443;
  c.Fingerprint = " fp ";
  book.setWant(c);
  // The trailing slash of the server address is gone and the port is appended. The fingerprint
  // comes back with its spaces, since setWant does not trim it.
  EXPECT_EQ(book.want(), (std::pair<std::string, std::string>{"https://kyv.lan:8443", " fp "}));

  book.setConfigProblem("");
  book.setNotice("moving");
  // No rule knows this text, so it comes through explainConnErr unchanged.
  book.setConnErr(base::Error("something odd"));
  auto v = book.view();
  EXPECT_EQ(v.problem, "");
  EXPECT_EQ(v.notice, "moving");
  EXPECT_EQ(v.connErr, "something odd");
  book.setConnErr(std::nullopt);
  EXPECT_EQ(book.view().connErr, "");
}

TEST_F(ConnBookTest, DialSettingsAppliedOnChange) {
  ::unsetenv("https_proxy");
  ::setenv("HTTPS_PROXY", "http://envproxy.lan:3128", 1);
  connBook book(dir_, log_);
  Config none;
  Config direct;
  // An empty proxy text means a direct connection. It differs from the unset one in none, which
  // lets HTTPS_PROXY decide.
  direct.Proxy = "";
  Config url;
  url.Proxy = "http://cfg.lan:8080";
  // Shares the proxy with url and differs in the source address alone, which must be enough to
  // apply the settings again.
  Config src = url;
  src.SourceIP = "127.0.0.1";
  // Its text differs from that of src, so it is applied, but it does not parse as an address and
  // the process-wide source address is cleared.
  Config badSrc = url;
  badSrc.SourceIP = "not-an-ip";
  struct {
    const Config* cfg;
    bool applied;
    std::string proxy;  // String of the process-wide proxy
    std::string source;
  } steps[] = {
      // The first call applies even without a proxy line: the environment decides.
      {&none, true, "http://envproxy.lan:3128 (env)", ""},
      {&none, false, "http://envproxy.lan:3128 (env)", ""},
      {&direct, true, "none (config)", ""},
      {&url, true, "http://cfg.lan:8080 (config)", ""},
      {&src, true, "http://cfg.lan:8080 (config)", "127.0.0.1"},
      {&src, false, "http://cfg.lan:8080 (config)", "127.0.0.1"},
      {&badSrc, true, "http://cfg.lan:8080 (config)", ""},
      // Removing the line gives the choice back to the environment.
      {&none, true, "http://envproxy.lan:3128 (env)", ""},
  };
  // The steps share one book and build on each other: whether a step applies depends on the one
  // before it, so their order matters.
  for (const auto& s : steps) {
    EXPECT_EQ(book.applyDialSettings(*s.cfg), s.applied) << s.proxy;
    EXPECT_EQ(httpx::String(httpx::CurrentProxy()), s.proxy);
    auto ip = httpx::CurrentSourceIP();
    EXPECT_EQ(ip ? ip->to_string() : "", s.source);
  }
  // Six of the eight steps apply: none, direct, url, src, badSrc and none again. The two repeats
  // return before the log call.
  EXPECT_EQ(cap_->grep("msg=\"connection settings\"").size(), 6u);
  // The address is logged once, for the first use of src. Its repeat logs nothing, and badSrc logs
  // its own text.
  EXPECT_EQ(cap_->grep("proxy=\"http://cfg.lan:8080 (config)\" source_ip=127.0.0.1").size(), 1u);
  ::unsetenv("HTTPS_PROXY");
}

TEST_F(ConnBookTest, IdentityReset) {
  // No marker: nothing happens.
  std::ofstream(dir_ + "/node.json") << "{}";
  auto none = applyPendingReset(dir_);
  EXPECT_FALSE(none.done);
  EXPECT_TRUE(none.err);
  EXPECT_TRUE(fs::exists(dir_ + "/node.json"));

  // Neither this directory nor its parent exists yet, so the request has to create both before it
  // can write the marker.
  std::string fresh = root_ + "/fresh/data";
  ASSERT_TRUE(requestIdentityReset(fresh));
  EXPECT_EQ(readFile(fresh + "/reenrol.pending"), "agent.conf names another KYV\n");
  // 28 characters and the newline.
  EXPECT_EQ(readFile(fresh + "/reenrol.pending").size(), 29u);
  EXPECT_EQ(modeOf(fresh + "/reenrol.pending"), 0600u);
  EXPECT_EQ(modeOf(fresh), 0700u);

  // The files inside devices, profiles and spool show that whole directories are removed with what
  // they hold.
  const char* gone[] = {"devices/d1.json", "profiles/p.json", "selected.json",   "pending.json",
                        "node.json",       "profile.json",    "spool/seg.jsonl", "conn.json"};
  // Settings, logs and key files must survive, because the reset removes a fixed list of names and
  // not the data directory.
  const char* kept[] = {"agent.conf", "agent.conf.accepted", "agent.log", "keys/k", "envelope.key", "secrets.json"};
  for (const auto& list : {std::vector<const char*>(std::begin(gone), std::end(gone)),
                           std::vector<const char*>(std::begin(kept), std::end(kept))}) {
    for (const char* p : list) {
      fs::create_directories(fs::path(fresh + "/" + p).parent_path());
      std::ofstream(fresh + "/" + p) << "x";
    }
  }
  auto r = applyPendingReset(fresh);
  EXPECT_TRUE(r.done);
  EXPECT_TRUE(r.err) << r.err.error().text();
  // Checks the directories themselves and the marker, not just the files planted above.
  for (const char* p : {"devices", "profiles", "selected.json", "pending.json", "node.json", "profile.json", "spool",
                        "conn.json", "reenrol.pending"})
    EXPECT_FALSE(fs::exists(fresh + "/" + p)) << p;
  for (const char* p : kept) EXPECT_TRUE(fs::exists(fresh + "/" + p)) << p;
  // With the marker gone, a second call finds nothing to do, so one request causes one reset.
  EXPECT_FALSE(applyPendingReset(fresh).done);
}

TEST_F(ConnBookTest, FailedResetKeepsTheMarker) {
  // Root removes whatever the modes say: the reset runs without root's rights.
  ASSERT_TRUE(requestIdentityReset(dir_));
  // A directory without write permission keeps its entries from being unlinked, so the reset fails
  // at "profiles", before it reaches the spool, conn.json or the marker.
  fs::create_directories(dir_ + "/profiles/locked");
  std::ofstream(dir_ + "/profiles/locked/f") << "x";
  // The callback answers with the first thing found wrong, or an empty text, and the expectation
  // is checked after it returns. It restores the mode before looking, so the locked directory can
  // be cleaned up later.
  auto wrong = halvarine::testutil::asUnprivileged(root_, [&]() -> std::string {
    ::chmod((dir_ + "/profiles/locked").c_str(), 0500);
    auto r = applyPendingReset(dir_);
    ::chmod((dir_ + "/profiles/locked").c_str(), 0700);
    if (r.done) return "the reset counts as done";
    if (r.err) return "the failure was not reported";
    // The marker must outlive the failure, as it is what makes the next call try again.
    if (!fs::exists(dir_ + "/reenrol.pending")) return "the marker went";
    if (!fs::exists(dir_ + "/profiles/locked/f")) return "the locked file went";
    return "";
  });
  EXPECT_EQ(wrong, "");
}

// ---- explanations of real connection failures ----

// A loopback port that nothing listens on.
int closedPort() {
  int port = 0;
  int fd = ht::listenLoopback(port);
  ::close(fd);
  // The listener is closed by now, so a dial to this port is refused. Nothing reserves the number,
  // so it should be used at once.
  return port;
}

// Bounds the dials of a test, so a hanging one ends in a failure after five seconds by default.
// The caller gets the cancel function and calls it when done.
base::context shortCtx(base::cancelFn& cancel, base::duration d = std::chrono::seconds(5)) {
  auto [c, f] = base::context::withTimeout(base::context::background(), d);
  cancel = f;
  return c;
}

const std::string kRefused =
    "the address answers but nothing listens on that port: wrong port, or the KYV service is down";

TEST_F(ConnBookTest, ExplainsClosedPortUnknownNameAndSourceAddress) {
  base::cancelFn cancel;
  auto ctx = shortCtx(cancel);

  auto refused = httpx::dialDirect(ctx, "127.0.0.1:" + std::to_string(closedPort()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(explainConnErr(refused.error()), kRefused);
  // The kind holds however the caller words the error around it.
  EXPECT_EQ(explainConnErr(base::wrap("register", base::Error("transport", refused.error()))), kRefused);

  // The .invalid domain is reserved and does not resolve, so the lookup fails and the explanation
  // can quote the name.
  auto unknown = httpx::dialDirect(ctx, "nonexistent.invalid:443");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(explainConnErr(unknown.error()),
            "the server name nonexistent.invalid could not be found (DNS): check the name and this server's DNS "
            "settings, or use the IP address");

  // An address from a documentation range, which this host should not own, so binding to it fails.
  // The port dialled is closed as well, yet the answer must be about source_ip, because the bind
  // comes before the connect.
  httpx::SetSourceIP(asio::ip::make_address("192.0.2.77"));
  auto unavailable = httpx::dialDirect(ctx, "127.0.0.1:" + std::to_string(closedPort()));
  httpx::SetSourceIP(std::nullopt);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(explainConnErr(unavailable.error()), "source_ip in agent.conf is not an address of this server");
  cancel();
}

TEST_F(ConnBookTest, ExplainsSilentPeerAndUnreachableNetwork) {
  // A peer that accepts and never answers: the read's deadline passes.
  std::atomic<bool> done{false};
  // Reads and drops what arrives without writing anything, until the client closes or done is set.
  ht::loopbackListener silent([&](int fd) {
    char b[16];
    while (!done && ::read(fd, b, sizeof b) > 0) {
    }
  });
  base::cancelFn cancel;
  auto ctx = shortCtx(cancel);
  auto conn = httpx::dialDirect(ctx, silent.target());
  ASSERT_TRUE(conn) << conn.error().text();
  // Far shorter than the five seconds of ctx, so it is the connection's own deadline that ends the
  // read.
  conn->setDeadline(base::clockSource::real().now() + std::chrono::milliseconds(50));
  char buf[8];
  auto r = conn->wait(ctx, [&](httpx::ioHandler h) { conn->socket().async_read_some(asio::buffer(buf), h); });
  ASSERT_FALSE(r);
  EXPECT_EQ(explainConnErr(r.error()),
            "no answer within the time limit: a firewall on the way, or a wrong address or port");
  // The context's own deadline tells the same.
  auto [short_, c2] = base::context::withTimeout(base::context::background(), std::chrono::milliseconds(30));
  // Dialled under ctx, not short_, so the 30 milliseconds can run out during the wait but cannot
  // fail the dial.
  auto conn2 = httpx::dialDirect(ctx, silent.target());
  ASSERT_TRUE(conn2);
  auto r2 = conn2->wait(short_, [&](httpx::ioHandler h) { conn2->socket().async_read_some(asio::buffer(buf), h); });
  ASSERT_FALSE(r2);
  EXPECT_EQ(explainConnErr(r2.error()),
            "no answer within the time limit: a firewall on the way, or a wrong address or port");
  done = true;
  conn->close();
  conn2->close();

  // A documentation address on a network without a route. A host that routes there after all
  // gets the error as the dialer words a refusal of the routing table.
  auto unreachable = httpx::dialDirect(ctx, "[2001:db8::1]:443");
  // True when the dial succeeded or failed for another reason, such as a timeout. The error is
  // then built by hand with ENETUNREACH as its cause, so the rule is tested on such a host too.
  bool routed =
      unreachable || (unreachable.error().errnum() != ENETUNREACH && unreachable.error().errnum() != EHOSTUNREACH);
  base::Error routing = routed ? base::Error("dial tcp [2001:db8::1]:443: connect: Network is unreachable",
                                             base::Error::sys(ENETUNREACH, "Network is unreachable"))
                               : unreachable.error();
  EXPECT_EQ(explainConnErr(routing), "there is no network path to that address from this server (routing)");
  cancel();
}

TEST_F(ConnBookTest, ExplainsProxyFailures) {
  base::cancelFn cancel;
  auto ctx = shortCtx(cancel);
  // A proxy port that nothing listens on: the host comes from the process-wide proxy.
  std::string dead = "127.0.0.1:" + std::to_string(closedPort());
  Config viaDead;
  viaDead.Proxy = "http://" + dead;
  connBook book(dir_, log_);
  // Makes the dead address the process-wide proxy. DialTCP goes through it, and explainConnErr
  // with one argument takes the host to name from it.
  book.applyDialSettings(viaDead);
  auto unreachable = httpx::DialTCP(ctx, "kyv.example:443");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(explainConnErr(unreachable.error()),
            "the proxy " + dead +
                " cannot be reached (nothing listens at that address and port): correct the proxy line in agent.conf, "
                "or write proxy = none to connect directly");
  // The same without a proxy with a URL in use.
  EXPECT_NE(explainConnErr(unreachable.error(), "").find("the proxy set for this server cannot be reached"),
            std::string::npos);

  // A proxy that accepts and closes at once.
  ht::loopbackListener closing([](int fd) { ::shutdown(fd, SHUT_RDWR); });
  // The process-wide proxy is still the dead one, so the address named in the sentence must come
  // from the error itself.
  auto noAnswer = httpx::connectTunnel(ctx, closing.target(), "kyv.example:443");
  ASSERT_FALSE(noAnswer);
  // Compared by its start, because the system's own wording follows "no answer: " and may vary.
  EXPECT_TRUE(
      explainConnErr(noAnswer.error())
          .starts_with("the proxy " + closing.target() + " could not be used (CONNECT kyv.example:443: no answer: "))
      << explainConnErr(noAnswer.error());

  // A proxy that refuses the tunnel.
  ht::connectProxy forbidding(ht::connectProxy::proxyMode::forbidden403);
  auto refused = httpx::connectTunnel(ctx, forbidding.target(), "kyv.example:443");
  ASSERT_FALSE(refused);
  EXPECT_EQ(explainConnErr(refused.error()),
            "the proxy " + forbidding.target() +
                " could not be used (CONNECT kyv.example:443: proxy answered 403 Forbidden)");

  // An unusable setting: no network at all.
  Config https;
  // A scheme without a host gives a proxy setting that carries an error, and DialTCP reports that
  // error instead of connecting directly.
  https.Proxy = "http://";
  book.applyDialSettings(https);
  auto unusable = httpx::DialTCP(ctx, "kyv.example:443");
  ASSERT_FALSE(unusable);
  EXPECT_TRUE(
      explainConnErr(unusable.error()).starts_with("the proxy setting (config) could not be used (no proxy host"))
      << explainConnErr(unusable.error());
  cancel();
}

// A TLS client as the pinned transport makes it: the leaf's SPKI digest must be one of the pins.
struct tlsResult {
  boost::system::error_code ec;
  bool pinMismatch = false;
};
tlsResult tlsHandshake(int port, const std::string& pin) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
  tlsResult r;
  s.set_verify_mode(asio::ssl::verify_peer);
  // The library's own verdict, the bool argument, is ignored: a test certificate has no known
  // issuer, and acceptance rests on the pin alone.
  s.set_verify_callback([&](bool, asio::ssl::verify_context& vc) {
    X509_STORE_CTX* sc = vc.native_handle();
    // Depth 0 is the server's own certificate. Those above it in the chain are accepted unseen, as
    // the pin speaks for the leaf.
    if (X509_STORE_CTX_get_error_depth(sc) != 0) return true;
    X509* leaf = X509_STORE_CTX_get_current_cert(sc);
    // The store context lends the certificate without giving up its reference. certPtr frees one
    // when it goes, so one is added here; without it the certificate would be released too early.
    X509_up_ref(leaf);
    ht::certPtr c(leaf, ht::certFree{});
    if (ht::spkiDigest(c) == pin) return true;
    // Returning false makes the handshake fail with a general verification error. The flag tells
    // the test that the pin was the reason.
    r.pinMismatch = true;
    return false;
  });
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), uint16_t(port));
  s.lowest_layer().connect(ep, r.ec);
  // Skipped when the connect failed, so r.ec keeps that first error.
  if (!r.ec) s.handshake(asio::ssl::stream_base::client, r.ec);
  return r;
}

TEST_F(ConnBookTest, ExplainsTLSFailures) {
  // The peers write into connections the client has given up; the agent's process ignores SIGPIPE too.
  ::signal(SIGPIPE, SIG_IGN);
  auto key = ht::makeKey();
  auto cert = ht::makeCert("kyv.example", key);
  ht::tlsServerOptions o;
  o.chain = {cert};
  o.key = key;
  o.raw = [](SSL*) {};
  ht::tlsServer server(o);

  // The expected pin is another key's.
  auto other = ht::makeCert("kyv.example", ht::makeKey());
  // The other certificate bears the same name but a new key, so the key digest is what sets the
  // two apart.
  auto r = tlsHandshake(server.port(), ht::spkiDigest(other));
  ASSERT_TRUE(r.ec);
  ASSERT_TRUE(r.pinMismatch);
  // Puts the mismatch text over the real handshake error, so the pin rule must win even with a TLS
  // failure as the cause.
  base::Error pinErr("KYV-E-PIN-MISMATCH: server certificate pin x not in profile", httpx::ioError(r.ec));
  EXPECT_EQ(explainConnErr(pinErr),
            "the certificate there is not the expected one (fingerprint mismatch): another service answers at this "
            "address, or the KYV certificate changed and the fingerprint in agent.conf is the old one");
  // Without the pin check, the failed verification is a failed secure connection.
  base::Error verifyErr = httpx::ioError(r.ec);
  EXPECT_EQ(explainConnErr(verifyErr),
            "the address answers, but not as a KYV centre (the secure connection could "
            "not be set up) [" +
                verifyErr.text() + "]");
  // The right pin passes.
  EXPECT_FALSE(tlsHandshake(server.port(), ht::spkiDigest(cert)).ec);

  // A plain HTTP server where TLS was expected.
  ht::loopbackListener plain([](int fd) {
    const char resp[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    char b[512];
    (void)::read(fd, b, sizeof b);
    (void)::write(fd, resp, sizeof resp - 1);
    ::shutdown(fd, SHUT_RDWR);
  });
  // The pin plays no part here: the HTTP bytes break the handshake before a certificate arrives.
  auto p = tlsHandshake(plain.port(), "");
  ASSERT_TRUE(p.ec);
  base::Error plainErr = httpx::ioError(p.ec);
  EXPECT_EQ(explainConnErr(plainErr),
            "the address answers, but not as a KYV centre (the secure connection could not "
            "be set up) [" +
                plainErr.text() + "]");
}

TEST(ExplainConnErr, TextRules) {
  // Texts the other platform's sockets give, and one no rule knows.
  struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"dial tcp 10.0.0.1:443: connectex: No connection could be made because the target machine actively refused it.",
       kRefused},
      {"dial tcp: lookup kyv.lan: no such host",
       "the server name could not be found (DNS): check the name and this server's DNS settings, or use the IP "
       "address"},
      {"bind: The requested address is not valid in its context.",
       "source_ip in agent.conf is not an address of this server"},
      {"A connection attempt failed because the connected party did not properly respond after a period of time",
       "no answer within the time limit: a firewall on the way, or a wrong address or port"},
      {"proxyconnect tcp: dial tcp 10.1.1.1:3128: i/o timeout",
       "the proxy set for this server cannot be reached (no answer within the time limit): correct the proxy line in "
       "agent.conf, or write proxy = none to connect directly"},
      {"tls: first record does not look like a TLS handshake",
       "the address answers, but not as a KYV centre (the secure connection could not be set up) [tls: first record "
       "does not look like a TLS handshake]"},
      {"Something Else Entirely", "Something Else Entirely"},
  };
  // The empty proxy host keeps the result independent of the process-wide proxy. The proxyconnect
  // case shows the order of the rules, as its "i/o timeout" becomes the reason inside the proxy
  // sentence. The last text shows that an unknown error keeps its capitals, although matching is
  // done on a lowercase copy.
  for (const auto& c : cases) EXPECT_EQ(explainConnErr(base::Error(c.text), ""), c.want) << c.text;
  EXPECT_EQ(explainConnErr(std::nullopt), "");
  // The deadline error is recognised through the wrapping "poll", as it is on a real poll that ran
  // out of time.
  EXPECT_EQ(explainConnErr(base::wrap("poll", base::errDeadlineExceeded())),
            "no answer within the time limit: a firewall on the way, or a wrong address or port");
}

}  // namespace
}  // namespace halvarine::agent
