/*
 * Runs the connection test against real loopback servers and compares the report line by line. The
 * fixture supplies a TLS server with a chosen answer, a fake clock that both the test and the
 * server's Date header read, and a run helper that collects the lines. Many checks go by line
 * index or line count, so adding or moving a report line means adjusting them. The last two tests
 * call skewWords and parseHTTPDate directly, without a network.
 */
#include "internal/agent/core/conntest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/httpx/pinned.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/testing/servers.h"
#include "internal/base/text.h"
#include "internal/httpx/util.h"

namespace halvarine::agent {
namespace {

namespace ht = httpx::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The key is declared before the certificate because members are initialised in that order and the
// certificate is made from it.
struct centreCert {
  ht::keyPtr key = ht::makeKey();
  ht::certPtr cert = ht::makeCert("kyv.test", key, nullptr, nullptr, false, 400);
  // The pin as the connection test shows it: unpadded URL-safe base64.
  std::string shown() const { return base::base64RawURL(ht::spkiDigest(cert)); }
  // Worked out from the certificate itself, as its end date depends on the day the tests run.
  std::string until() const {
    struct tm t {};
    ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &t);
    return fmt::format("{:04d}-{:02d}-{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  }
};
// Made on first use and kept for the life of the process, so the servers of all tests show the
// same pin and the key is generated once.
centreCert& cert() {
  static centreCert* c = new centreCert();
  return *c;
}

// strftime takes day and month names from the locale in force; the parser knows the English ones,
// which the default C locale gives.
std::string imfDate(base::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm g{};
  gmtime_r(&tt, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

class ConnTest : public ::testing::Test {
 protected:
  // Proxy and source address are process-wide. Clearing them before and after each test keeps one
  // test's setting from reaching the next.
  void SetUp() override {
    httpx::SetProxy(nullptr);
    httpx::SetSourceIP(std::nullopt);
  }
  void TearDown() override { SetUp(); }

  // The explainer's "explained: " prefix makes visible which failures pass through it. The clock
  // is not advanced during a run, hence the expected connect time of 0 ms.
  std::vector<std::string> run(std::string_view origin, std::string_view fingerprint = "") {
    std::vector<std::string> lines;
    connectionTest(
        base::context::background(clock), [&](std::string_view l) { lines.emplace_back(l); }, origin, fingerprint,
        [](const base::Error& e) { return "explained: " + e.text(); });
    return lines;
  }
  std::unique_ptr<ht::tlsServer> server(std::function<ht::httpResponse(const ht::httpRequest&)> h) {
    ht::tlsServerOptions o;
    o.chain = {cert().cert};
    o.key = cert().key;
    o.handler = std::move(h);
    return std::make_unique<ht::tlsServer>(std::move(o));
  }
  // A centre whose clock is `behind` seconds behind this host's.
  std::unique_ptr<ht::tlsServer> centre(int status, int behind) {
    // The handler keeps this, so a server must not outlive the fixture; the tests hold theirs as
    // locals.
    return server([this, status, behind](const ht::httpRequest& r) {
      ht::httpResponse res;
      res.status = status;
      res.reason = status == 200 ? "OK" : "Not Found";
      // A positive `behind` gives an earlier Date, which the report words as this host being
      // ahead; a negative one gives the reverse.
      res.headers = {{"Date", imfDate(clock.now() - std::chrono::seconds(behind))}};
      requests.push_back(r);
      return res;
    });
  }
  base::fakeClock clock;
  std::vector<ht::httpRequest> requests;
};

TEST_F(ConnTest, WholeRoad) {
  auto srv = centre(200, 2);
  std::string origin = "https://127.0.0.1:" + std::to_string(srv->port());
  // The blanks around the pin check that the setting is trimmed before the comparison.
  auto lines = run(origin, "  " + cert().shown() + " ");
  EXPECT_THAT(lines, ElementsAre("target:           " + srv->target(), "1 name:           not needed (an IP address)",
                                 "2 port:           ok - connected in 0 ms",
                                 "3 certificate:    ok - subject \"kyv.test\", valid until " + cert().until(),
                                 "  fingerprint:    " + cert().shown(), "  the same as in agent.conf",
                                 "4 KYV answer:     ok - a KYV centre answers (HTTP 200)",
                                 "5 clock:          this server's clock is 2s ahead of the KYV centre's (fine)"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/agent/bootstrap");
  // The Host header carries the port too, as it is set from the target.
  EXPECT_EQ(requests[0].headers["host"], srv->target());
  // The server name goes out even for the test, except for an IP literal.
  EXPECT_EQ(srv->serverNames(), std::vector<std::string>{""});
}

TEST_F(ConnTest, FingerprintForms) {
  auto srv = centre(200, 0);
  std::string origin = "https://127.0.0.1:" + std::to_string(srv->port());
  std::string padded = base::base64Std(ht::spkiDigest(cert().cert));
  struct testCase {
    std::string fingerprint, line;
  };
  for (const auto& c : std::vector<testCase>{
           {"", "  agent.conf gives no fingerprint: the agent trusts the certificate it sees first"},
           {"\t" + cert().shown() + "  ", "  the same as in agent.conf"},
           {padded, "  PROBLEM: agent.conf expects " + padded +
                        " - another service answers here, or the KYV certificate changed"},
           {"pin-sha256:" + cert().shown(), "  PROBLEM: agent.conf expects pin-sha256:" + cert().shown() +
                                                " - another service answers here, or the KYV certificate changed"},
       }) {
    auto lines = run(origin, c.fingerprint);
    ASSERT_GE(lines.size(), 6u);
    // Index 5 is the verdict on the pin, after target, name, port, certificate and fingerprint.
    // The count of 8 shows that a mismatch does not end the walk.
    EXPECT_EQ(lines[5], c.line);
    EXPECT_EQ(lines.size(), 8u);
  }
}

TEST_F(ConnTest, NotAnAddress) {
  // In turn: no scheme, no host, a bare IPv6 address, a blank inside the host. Each yields a
  // single line, without even a target.
  for (std::string o : {"kyv.example", "https://", "::1", "https://a b/"}) {
    EXPECT_THAT(run(o), ElementsAre("PROBLEM:          \"" + o + "\" is not an address")) << o;
  }
}

TEST_F(ConnTest, TargetForms) {
  // Port 443 on loopback: nothing is expected to listen, so the test stops at the port.
  auto lines = run("https://127.0.0.1");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "target:           127.0.0.1:443");
  EXPECT_THAT(lines[2], StartsWith("2 port:           FAILED - explained: dial tcp 127.0.0.1:443: "));
  EXPECT_EQ(lines.size(), 3u);

  auto srv = centre(200, 0);
  // Only the first two lines are checked, so the outcome of the connect over IPv6 does not matter.
  // They show the brackets kept in the target and the address still recognised as a literal.
  lines = run("https://[::1]:" + std::to_string(srv->port()));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "target:           [::1]:" + std::to_string(srv->port()));
  EXPECT_EQ(lines[1], "1 name:           not needed (an IP address)");
}

TEST_F(ConnTest, NameStep) {
  auto srv = centre(200, 0);
  auto lines = run("https://localhost:" + std::to_string(srv->port()));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith("1 name:           ok - localhost is "));
  // A substring check, because localhost may resolve to ::1 as well.
  EXPECT_THAT(lines[1], HasSubstr("127.0.0.1"));
  // A host given by name is sent as the TLS server name, unlike the IP literal in WholeRoad.
  EXPECT_EQ(srv->serverNames(), std::vector<std::string>{"localhost"});

  // The .invalid domain is reserved and never resolves, so the lookup fails on any network.
  lines = run("https://no-such-host.invalid");
  EXPECT_THAT(lines, ElementsAre("target:           no-such-host.invalid:443",
                                 "1 name:           FAILED - explained: lookup no-such-host.invalid: no such host"));
}

TEST_F(ConnTest, ThroughProxyAndFromSourceAddress) {
  auto srv = centre(200, 0);
  ht::connectProxy cp(ht::connectProxy::proxyMode::ok);
  auto p = std::make_shared<httpx::Proxy>();
  p->Source = "config";
  p->URL = httpx::proxyURL{cp.target()};
  httpx::SetProxy(p);
  httpx::SetSourceIP(boost::asio::ip::make_address("127.0.0.1"));
  // The name needs no local resolution, since the proxy is handed the target. The "1 name" line
  // must therefore be missing, which the loop at the end checks.
  auto lines = run("https://kyv.test:" + std::to_string(srv->port()));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "through proxy:    http://" + cp.target());
  EXPECT_EQ(lines[2], "leaving from:     127.0.0.1");
  EXPECT_EQ(lines[3], "2 port:           ok - connected in 0 ms");
  EXPECT_EQ(lines.back(), "5 clock:          none (the same as the KYV centre)");
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("1 name")) << l;
}

TEST_F(ConnTest, UnusableProxySettingFailsAtThePort) {
  auto p = std::make_shared<httpx::Proxy>();
  p->Source = "env";
  p->err = base::Error("not a URL");
  httpx::SetProxy(p);
  // The port step must fail with the proxy's own error: a broken setting is not passed over in
  // favour of a direct connection. Nothing has to listen on port 9.
  auto lines = run("https://127.0.0.1:9");
  EXPECT_THAT(lines, ElementsAre("target:           127.0.0.1:9", "1 name:           not needed (an IP address)",
                                 "2 port:           FAILED - explained: KYV-E-PROXY: proxy setting (env): not a URL"));
}

TEST_F(ConnTest, AnswersThatAreNotACentre) {
  {
    // The Date lies 400 seconds in this host's future, so the host is 6m40s behind, past the limit
    // of 300. The 404 does not keep the clock step from running.
    auto srv = centre(404, -400);
    auto lines = run("https://127.0.0.1:" + std::to_string(srv->port()));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6],
              "4 KYV answer:     HTTP 404 for the agent enrolment page - reachable, but this may not be a KYV centre, "
              "or it takes no agents");
    EXPECT_EQ(
        lines[7],
        "5 clock:          PROBLEM: this server's clock is 6m40s behind the KYV centre's. Check the date, time and "
        "time zone here (a wrong time zone shows as whole hours)");
  }
  {
    ht::tlsServerOptions o;
    o.chain = {cert().cert};
    o.key = cert().key;
    // The handshake succeeds and the text after it is not HTTP, so the walk ends at step 4 with
    // seven lines and no clock line.
    o.raw = [](SSL* s) { SSL_write(s, "hello\n", 6); };
    ht::tlsServer srv(o);
    auto lines = run("https://127.0.0.1:" + std::to_string(srv.port()));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_THAT(lines[6], StartsWith("4 KYV answer:     FAILED - no HTTP answer ("));
    EXPECT_THAT(lines[6], ::testing::EndsWith("): this does not look like a KYV centre"));
  }
  {
    // A default response sets no Date header, which leads to the line about the missing time.
    auto srv = server([](const ht::httpRequest&) { return ht::httpResponse{}; });
    auto lines = run("https://127.0.0.1:" + std::to_string(srv->port()));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[7], "5 clock:          the answer carries no time");
  }
}

TEST_F(ConnTest, HandshakeFailure) {
  // A plain TCP server that says nothing TLS-like.
  ht::loopbackListener plain([](int fd) {
    // The length leaves out the string's closing zero byte.
    const char junk[] = "SSH-2.0-OpenSSH_9.2\r\n";
    [[maybe_unused]] auto n = ::write(fd, junk, sizeof junk - 1);
  });
  auto lines = run("https://127.0.0.1:" + std::to_string(plain.port()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[3], StartsWith("3 certificate:    FAILED - explained: tls handshake: "));
  // The pinned client's "tls: " must be gone, or the sentence would name the layer twice.
  EXPECT_THAT(lines[3], ::testing::Not(HasSubstr("tls handshake: tls: ")));
}

TEST(SkewWords, Table) {
  struct testCase {
    int64_t s;
    std::string want;
  };
  // The pairs sit on both sides of the limits: 1 and 2 for equal clocks, 300 and -301 for a fine
  // difference. 3603 seconds check the wording with hours, 1h0m3s.
  for (const auto& c : std::vector<testCase>{
           {1, "none (the same as the KYV centre)"},
           {0, "none (the same as the KYV centre)"},
           {-1, "none (the same as the KYV centre)"},
           {2, "this server's clock is 2s ahead of the KYV centre's (fine)"},
           {-2, "this server's clock is 2s behind the KYV centre's (fine)"},
           {300, "this server's clock is 5m0s ahead of the KYV centre's (fine)"},
           {-301,
            "PROBLEM: this server's clock is 5m1s behind the KYV centre's. Check the date, time and time zone "
            "here (a wrong time zone shows as whole hours)"},
           {3603,
            "PROBLEM: this server's clock is 1h0m3s ahead of the KYV centre's. Check the date, time and time "
            "zone here (a wrong time zone shows as whole hours)"},
       }) {
    EXPECT_EQ(skewWords(c.s), c.want) << c.s;
  }
}

TEST(HTTPDate, ThreeForms) {
  const base::Time want = base::Time(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
  for (std::string s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                        "Sun Nov 06 08:49:37 1994"}) {
    auto t = parseHTTPDate(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(*t, want) << s;
  }
  // Year 70 falls on the 1900 side of the pivot and gives the epoch itself, a valid time of zero
  // that must not be taken for a failed parse.
  EXPECT_EQ(parseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), base::Time(std::chrono::seconds(0)));
  // Among the refusals: a zone other than GMT in the first form, a day the calendar lacks, a
  // one-digit day, hour 24, an unknown day name and trailing text.
  for (std::string s : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                        "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "1994-11-06T08:49:37Z",
                        "Son, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT extra"}) {
    EXPECT_FALSE(parseHTTPDate(s)) << s;
  }
}

}  // namespace
}  // namespace halvarine::agent
