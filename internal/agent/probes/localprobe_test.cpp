/*
 * Checks the probe at two levels. The rules for reasons, refusals, HEAD answers, body text and own
 * addresses are called directly with sample values; whole runs go through runLocalProbe against
 * servers on this machine, either scripted, nginx or openssl s_server, and read the emitted
 * observation. The fixture replaces the dial function with a counting one, so a test can compare
 * the reported connections with the dials made. The TLS fixture adds a certificate for each test
 * and the means to start the real servers.
 */
#include "internal/agent/probes/localprobe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/probes/localnet.h"
#include "internal/agent/probes/localservers_testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;

planItem probeItem(int port, std::string protocol = "", std::string address = "") {
  planItem it;
  it.id = "lp-1";
  it.publisher = "kyv";
  it.kind = "local_probe";
  it.source = planSource{};
  it.source->kind = "local";
  it.source->port = port;
  it.source->protocol = std::move(protocol);
  it.source->address = std::move(address);
  return it;
}

// Counts the connections the probe opens, and opens them as the default does.
struct countingDial {
  // dialLocal() is shared by the whole process, and the stored function holds this. The object
  // must stay in place and alive until its destructor has put the old function back.
  countingDial() {
    saved = dialLocal();
    dialLocal() = [this](const base::context& ctx, base::duration d, const std::string& ep) {
      ++calls;
      return dialTCP(ctx, d, ep);
    };
  }
  ~countingDial() { dialLocal() = saved; }
  dialFn saved;
  int calls = 0;
};

class LocalProbeTest : public ::testing::Test {
 protected:
  // Returns a reference into host_.emitted, to the entry added last; check a result before the
  // next run adds another.
  const observationV2& run(const planItem& it) {
    runLocalProbe(host_, base::context::background(), it);
    EXPECT_FALSE(host_.emitted.empty());
    return host_.emitted.back();
  }
  static const bj::object& dataOf(const observationV2& o) { return o.data->as_object(); }
  testutil::fakeFileHost host_;
  // GoogleTest builds a new fixture for each test, so the count starts at zero there; within a
  // test it adds up over the runs.
  countingDial dial_;
};

// Covers both number families, Windows and POSIX, then a reason found by text alone, then errors
// with no known reason.
TEST(LocalProbeRules, UnreachableReasons) {
  auto ctx = base::context::background();
  struct row {
    base::Error err;
    std::string want;
  };
  std::vector<row> rows = {
      {base::Error::sys(ECONNREFUSED, "dial tcp: connect: connection refused"), "refused"},
      {base::Error::sys(10061, "connectex: No connection could be made"), "refused"},
      {base::Error::sys(10060, "connectex: timed out"), "timeout"},
      {base::Error::sys(10051, "unreachable"), "no_route"},
      {base::Error::sys(10065, "unreachable"), "no_route"},
      {base::Error::sys(ETIMEDOUT, "dial tcp: i/o timeout"), "timeout"},
      {base::Error::sys(ENETUNREACH, "network is unreachable"), "no_route"},
      {base::Error::sys(EHOSTUNREACH, "no route to host"), "no_route"},
      {base::Error("dial tcp: lookup db: no such host"), "dns"},
      {base::Error::sys(EACCES, "permission denied"), ""},
      {base::Error("something else"), ""},
  };
  for (const auto& r : rows) EXPECT_EQ(unreachableReason(ctx, r.err), r.want) << r.err.text();
  // ECONNREFUSED, mapped to refused above, gives no reason once the context is cancelled.
  auto [done, cancel] = base::context::withCancel(ctx);
  cancel();
  EXPECT_EQ(unreachableReason(done, base::Error::sys(ECONNREFUSED, "refused")), "");
}

// Refusals are recognised in three ways: by the end-of-stream cause, by errno and by words in the
// text. The timeout is the counterexample, since silence says nothing about the version.
TEST(LocalProbeRules, ProtocolRefusalsAndHeadAnswers) {
  EXPECT_TRUE(isProtocolRefusal(base::Error("tls handshake: EOF", errEndOfStream())));
  EXPECT_TRUE(isProtocolRefusal(base::Error::sys(ECONNRESET, "read: connection reset by peer")));
  EXPECT_TRUE(isProtocolRefusal(base::Error("error:0A00042E:SSL routines::tlsv1 alert protocol version")));
  EXPECT_TRUE(isProtocolRefusal(base::Error("error:0A000102:SSL routines::unsupported protocol")));
  EXPECT_TRUE(isProtocolRefusal(base::Error("no cipher match")));
  EXPECT_FALSE(isProtocolRefusal(base::Error::sys(ETIMEDOUT, "tls handshake: i/o timeout")));

  struct row {
    std::optional<httpAnswer> answer;
    std::optional<base::Error> err;
    bool want;
  };
  // The 404 rows show the length rule: none or 0 asks for a GET, 120 does not. Of the errors, only
  // the timeout asks for no GET.
  std::vector<row> rows = {
      {httpAnswer{405, 0}, std::nullopt, true},
      {httpAnswer{501, std::nullopt}, std::nullopt, true},
      {httpAnswer{200, std::nullopt}, std::nullopt, false},
      {httpAnswer{301, std::nullopt}, std::nullopt, false},
      {httpAnswer{404, std::nullopt}, std::nullopt, true},
      {httpAnswer{404, 0}, std::nullopt, true},
      {httpAnswer{404, 120}, std::nullopt, false},
      {std::nullopt, base::Error("EOF", errEndOfStream()), true},
      {std::nullopt, base::Error("malformed HTTP response: bad version"), true},
      {std::nullopt, base::Error::sys(ECONNRESET, "connection reset by peer"), true},
      {std::nullopt, base::Error::sys(ETIMEDOUT, "i/o timeout"), false},
  };
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(headUnanswered(rows[i].answer, rows[i].err), rows[i].want) << i;
}

TEST(LocalProbeRules, BodyText) {
  EXPECT_EQ(probeBodyText(""), "");
  EXPECT_EQ(probeBodyText("a\r\nb\rc\n"), "a\nb\rc\n");
  // A character cut by the size cap (the first two bytes of "€") is dropped.
  EXPECT_EQ(probeBodyText("price \xE2\x82"), "price ");
  // The explicit length keeps the bytes from the NUL on, which a plain literal would lose.
  EXPECT_EQ(probeBodyText(std::string("a\0b", 3)), std::nullopt);
  // Eight bytes, of which four may be dropped: FF FE FD FC is left, still invalid, so the result
  // is none.
  EXPECT_EQ(probeBodyText("\xFF\xFE\xFD\xFC\xFBxyz"), std::nullopt);
  EXPECT_EQ(probeBodyText("tab\there"), "tab\there");
}

TEST(LocalProbeRules, OwnAddresses) {
  EXPECT_TRUE(ownAddress("127.0.0.1"));
  EXPECT_TRUE(ownAddress("127.3.4.5"));
  EXPECT_TRUE(ownAddress("::1"));
  EXPECT_FALSE(ownAddress("192.0.2.7"));
  EXPECT_FALSE(ownAddress("localhost"));
  EXPECT_FALSE(ownAddress(""));
  EXPECT_EQ(endpointText("::1", 8443), "[::1]:8443");
  EXPECT_EQ(endpointText("10.0.0.5", 80), "10.0.0.5:80");
}

TEST_F(LocalProbeTest, PlainTCPAndClosedPorts) {
  testutil::scriptedServer srv([](const std::string&) { return std::string(); }, false);
  const auto& o = run(probeItem(srv.port()));
  EXPECT_EQ(o.status, "ok");
  auto d = dataOf(o);
  EXPECT_EQ(d.at("address"), bj::value("127.0.0.1:" + std::to_string(srv.port())));
  EXPECT_EQ(d.at("protocol"), "tcp");
  EXPECT_EQ(d.at("reachable"), true);
  EXPECT_EQ(d.at("connections"), 1);

  int closed = testutil::freePort();
  for (std::string addr : {"", "::1"}) {
    const auto& c = run(probeItem(closed, "", addr));
    EXPECT_EQ(c.status, "ok");
    EXPECT_EQ(dataOf(c).at("reachable"), false);
    EXPECT_EQ(dataOf(c).at("unreachable_reason"), "refused");
    EXPECT_EQ(dataOf(c).at("connections"), 1);
    if (!addr.empty()) {
      EXPECT_EQ(dataOf(c).at("address"), bj::value("[::1]:" + std::to_string(closed)));
    }
  }
}

// Port and protocol are ordinary, so the address alone causes this result. The unchanged dial
// count shows that the check comes before any connection.
TEST_F(LocalProbeTest, ForeignAddressDialsNothing) {
  int before = dial_.calls;
  const auto& o = run(probeItem(443, "https", "192.0.2.7"));
  EXPECT_EQ(o.status, "unsupported");
  EXPECT_EQ(o.reasonCode, "permission_boundary");
  // The error text is the only thing the probe puts in data, and it moves to errors, so data ends
  // up absent or null.
  EXPECT_FALSE(o.data.has_value() && !o.data->is_null());
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_EQ(o.errors[0], "the address is not one of this server's own addresses");
  EXPECT_EQ(dial_.calls, before);
}

// head comes without its final line break, since the blank line that ends the header block is
// added here.
std::string answer(std::string_view head, std::string_view body = "") {
  return std::string(head) + "\r\n\r\n" + std::string(body);
}

TEST_F(LocalProbeTest, HttpAnswers) {
  // Both sizes lie above their caps: 70,000 against 65,536 body bytes, 600 against 512 bytes of a
  // header value.
  std::string big(70'000, 'x');
  std::string longServer(600, 's');
  struct row {
    std::string name;
    std::function<std::string(const std::string&)> server;
    bool body;
    std::string method;
    int status;
    // Expected dials: 1 when the held connection serves the only request, 2 when a GET follows the
    // HEAD.
    int connections;
  };
  std::vector<row> rows = {
      {"head 405 then get",
       [](const std::string& r) {
         return r.starts_with("HEAD") ? answer("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0")
                                      : answer("HTTP/1.1 200 OK\r\nContent-Length: 2", "ok");
       },
       false, "GET", 200, 2},
      {"head 404 without length then get",
       [](const std::string& r) {
         // The GET's own 404 is accepted as the answer, as the fallback is not judged again.
         return r.starts_with("HEAD") ? answer("HTTP/1.1 404 Not Found")
                                      : answer("HTTP/1.1 404 Not Found\r\nContent-Length: 3", "no!");
       },
       false, "GET", 404, 2},
      {"head 404 with length stays",
       [](const std::string&) { return answer("HTTP/1.1 404 Not Found\r\nContent-Length: 120"); }, false, "HEAD", 404,
       1},
      {"redirect reported",
       [](const std::string&) {
         // The redirect is reported, not followed, hence one connection.
         return answer("HTTP/1.1 301 Moved\r\nLocation: https://example.test/\r\nContent-Length: 0");
       },
       false, "HEAD", 301, 1},
      {"big body", [&](const std::string&) { return answer("HTTP/1.1 200 OK\r\nContent-Length: 70000", big); }, true,
       "GET", 200, 1},
      {"long header",
       [&](const std::string&) { return answer("HTTP/1.1 200 OK\r\nServer: " + longServer + "\r\nContent-Length: 0"); },
       false, "HEAD", 200, 1},
      {"nul body",
       [](const std::string&) {
         return answer("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3",
                       std::string("a\0b", 3));
       },
       true, "GET", 200, 1},
      {"cut character",
       [](const std::string&) { return answer("HTTP/1.1 200 OK\r\nContent-Length: 8", "price \xE2\x82"); }, true, "GET",
       200, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::scriptedServer srv(r.server);
    auto it = probeItem(srv.port(), "http");
    it.source->body = r.body;
    const auto& o = run(it);
    const auto& h = dataOf(o).at("http").as_object();
    EXPECT_EQ(h.at("method"), bj::value(r.method));
    EXPECT_EQ(h.at("status"), r.status);
    EXPECT_EQ(dataOf(o).at("connections"), r.connections);
    EXPECT_EQ(o.status, "ok");
    for (const auto& req : srv.requests()) {
      EXPECT_THAT(req, HasSubstr("User-Agent: kyv-halvarine-agent/local-probe\r\n"));
      EXPECT_THAT(req, HasSubstr("Host: localhost\r\n"));
    }
    if (r.name == "redirect reported") {
      EXPECT_EQ(h.at("headers").at("location"), "https://example.test/");
    } else if (r.name == "big body") {
      EXPECT_EQ(h.at("body_bytes"), 65536);
      EXPECT_EQ(h.at("body_truncated"), true);
      EXPECT_EQ(h.at("body").as_string().size(), 65536u);
    } else if (r.name == "long header") {
      EXPECT_EQ(h.at("headers").at("server"), bj::value(longServer.substr(0, 512) + "…"));
    } else if (r.name == "nul body") {
      EXPECT_EQ(h.at("body_omitted"), "not_text");
      EXPECT_FALSE(h.contains("body"));
      EXPECT_EQ(h.at("content_type"), "application/octet-stream");
    } else if (r.name == "cut character") {
      EXPECT_EQ(h.at("body"), "price ");
      // Eight bytes came over the wire, but the text has six, without the cut character. Nothing
      // exceeded the cap, so the body is not called truncated.
      EXPECT_EQ(h.at("body_bytes"), 8);
      EXPECT_EQ(h.at("body_truncated"), false);
    }
  }
}

// The configured server name also becomes the Host header, and this one holds a line break. The
// run must end partial with an error, and no logged request may contain the extra field.
TEST_F(LocalProbeTest, ServerNameThatWouldSplitTheHeaderSendsNothing) {
  testutil::scriptedServer srv([](const std::string&) { return answer("HTTP/1.1 200 OK\r\nContent-Length: 0"); });
  auto it = probeItem(srv.port(), "http");
  it.source->sni = "localhost\r\nX-Injected: 1";
  const auto& o = run(it);
  EXPECT_EQ(o.status, "partial");
  EXPECT_FALSE(dataOf(o).at("http").as_object().contains("status"));
  for (const auto& req : srv.requests()) EXPECT_EQ(req.find("X-Injected"), std::string::npos) << req;
  ASSERT_FALSE(o.errors.empty());
  EXPECT_THAT(o.errors.back(), HasSubstr("invalid Host header"));
}

// The malformed reply to the HEAD triggers a GET, which fails the same way. The GET's error is
// appended inside the fallback and the HEAD's after it, hence the order below and the two
// connections.
TEST_F(LocalProbeTest, HttpWithoutAnswerIsPartial) {
  testutil::scriptedServer srv([](const std::string&) { return std::string("garbage\r\n\r\n"); });
  const auto& o = run(probeItem(srv.port(), "http"));
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "source_unreadable");
  EXPECT_FALSE(dataOf(o).at("http").as_object().contains("status"));
  ASSERT_EQ(o.errors.size(), 2u);
  EXPECT_THAT(o.errors[0], HasSubstr("http GET: "));
  EXPECT_THAT(o.errors[1], HasSubstr("http: "));
  EXPECT_EQ(dataOf(o).at("connections"), 2);
}

class LocalProbeTLSTest : public LocalProbeTest {
 protected:
  void SetUp() override { ASSERT_TRUE(testutil::makeCert(dir_.str())); }
  // The added header and server_tokens off make the header values predictable: X-Frame-Options is
  // DENY, and Server is nginx without a version.
  std::unique_ptr<testutil::childServer> nginx(const std::string& protocols, int port) {
    std::string server = "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
                         dir_.str() + "/cert.pem;\n    ssl_certificate_key " + dir_.str() +
                         "/key.pem;\n    ssl_protocols " + protocols +
                         ";\n    server_tokens off;\n    location / { add_header X-Frame-Options DENY; return 200 "
                         "\"hello\\n\"; }\n  }";
    return testutil::startNginx(dir_, server, port);
  }
  // Null when the server does not start listening, which the callers assert on. extra goes last,
  // after the common arguments.
  std::unique_ptr<testutil::childServer> sServer(int port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/openssl",   "s_server", "-quiet",          "-accept",
                                     std::to_string(port), "-cert",    dir_ / "cert.pem", "-key",
                                     dir_ / "key.pem"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto s = std::make_unique<testutil::childServer>(argv, "keep stdin open\n");
    if (!s->listening(port)) return nullptr;
    return s;
  }
  halvarine::testutil::tempDir dir_{"localprobe-tls"};
};

TEST_F(LocalProbeTLSTest, NginxOneVersionEach) {
  struct row {
    std::string protocols, accepted, name;
  };
  for (const row& r : {row{"TLSv1.2", "tls12", "TLS 1.2"}, row{"TLSv1.3", "tls13", "TLS 1.3"}}) {
    SCOPED_TRACE(r.protocols);
    int port = testutil::freePort();
    auto srv = nginx(r.protocols, port);
    ASSERT_TRUE(srv);
    // The counter runs on across both passes, so each one compares a difference.
    int before = dial_.calls;
    const auto& o = run(probeItem(port, "https"));
    const auto& d = dataOf(o);
    const auto& tls = d.at("tls").as_object();
    for (std::string_view v : {"tls13", "tls12", "tls11", "tls10"}) {
      if (v == r.accepted) {
        EXPECT_EQ(tls.at("versions").at(v), "accepted");
      } else {
        // Refused or error would both do here, since the local TLS library may itself decline an
        // old version.
        EXPECT_NE(tls.at("versions").at(v), "accepted") << v;
      }
    }
    EXPECT_EQ(tls.at("version"), bj::value(r.name));
    EXPECT_THAT(std::string(tls.at("cipher").as_string()), ::testing::StartsWith("TLS_"));
    EXPECT_EQ(tls.at("cert").at("subject"), "CN=localhost");
    EXPECT_EQ(tls.at("chain_length"), 1);
    EXPECT_EQ(tls.at("client_cert_requested"), false);
    EXPECT_EQ(d.at("http").at("status"), 200);
    EXPECT_EQ(d.at("http").at("headers").at("x_frame_options"), "DENY");
    EXPECT_EQ(d.at("http").at("headers").at("server"), "nginx");
    // Five are expected: one for each of the four versions, the held connection among them, and
    // one for a HEAD that gets its 200.
    EXPECT_LE(d.at("connections").as_int64(), 6);
    EXPECT_EQ(dial_.calls - before, d.at("connections").as_int64());
    EXPECT_EQ(o.status, "ok");
  }
}

TEST_F(LocalProbeTLSTest, LegacyVersionAndClientCertificate) {
  int port = testutil::freePort();
  {
    // Recent OpenSSL releases allow TLS 1.0 only at security level 0, which the cipher string sets
    // for the server.
    auto srv = sServer(port, {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_TRUE(srv);
    const auto& o = run(probeItem(port, "tls"));
    const auto& tls = dataOf(o).at("tls").as_object();
    EXPECT_EQ(tls.at("versions").at("tls10"), "accepted") << bj::serialize(tls);
    EXPECT_EQ(tls.at("version"), "TLS 1.0");
    EXPECT_EQ(tls.at("cert").at("subject"), "CN=localhost");
  }
  port = testutil::freePort();
  {
    // -Verify makes the server demand a client certificate, and the probe has none to give. The
    // versions must still read accepted, because the request itself shows that the server agreed
    // to them.
    auto srv = sServer(port, {"-Verify", "1"});
    ASSERT_TRUE(srv);
    const auto& o = run(probeItem(port, "tls"));
    const auto& tls = dataOf(o).at("tls").as_object();
    EXPECT_EQ(tls.at("client_cert_requested"), true) << bj::serialize(tls);
    EXPECT_EQ(tls.at("versions").at("tls13"), "accepted");
    EXPECT_EQ(tls.at("versions").at("tls12"), "accepted");
    // The server's certificate arrives before the missing client certificate can end the
    // handshake, so it is reported even after a failure.
    EXPECT_TRUE(tls.contains("cert"));
    EXPECT_LE(dataOf(o).at("connections").as_int64(), 6);
  }
}

}  // namespace
}  // namespace halvarine::agent
