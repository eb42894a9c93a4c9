#include "internal/httpx/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/httpx/testing/servers.h"

namespace halvarine::httpx {
namespace {

using testing::connectProxy;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

envLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view k) {
    auto it = vars.find(std::string(k));
    return it == vars.end() ? std::string() : it->second;
  };
}

proxyRef systemProxy(std::string hostPort) {
  return [=] {
    auto p = std::make_shared<Proxy>();
    p->Source = "winhttp";
    p->URL = proxyURL{hostPort};
    return proxyRef(p);
  }();
}

TEST(ResolveProxy, SourcesInOrder) {
  struct testCase {
    std::string name;
    std::optional<std::string> settings;
    std::map<std::string, std::string> env;
    bool withSystem;
    std::string want;  // String() of the result
  };
  std::vector<testCase> cases = {
      {"empty setting wins over the environment", "", {{"HTTPS_PROXY", "env.lan:1"}}, true, "none (config)"},
      {"blank setting is empty", "  \t", {{"HTTPS_PROXY", "env.lan:1"}}, true, "none (config)"},
      {"setting", " cfg.lan:3128 ", {{"HTTPS_PROXY", "env.lan:1"}}, true, "http://cfg.lan:3128 (config)"},
      {"bad setting",
       "https://cfg.lan",
       {},
       true,
       "invalid (config): scheme \"https\" not supported (only http:// proxies)"},
      {"upper-case variable first",
       std::nullopt,
       {{"HTTPS_PROXY", "up.lan:1"}, {"https_proxy", "low.lan:2"}},
       true,
       "http://up.lan:1 (env)"},
      {"lower-case when upper is empty",
       std::nullopt,
       {{"HTTPS_PROXY", " "}, {"https_proxy", "low.lan:2"}},
       true,
       "http://low.lan:2 (env)"},
      {"HTTP_PROXY is never read", std::nullopt, {{"HTTP_PROXY", "h.lan:1"}, {"http_proxy", "h.lan:2"}}, false, "none"},
      {"system after the environment",
       std::nullopt,
       {{"HTTP_PROXY", "h.lan:1"}},
       true,
       "http://sys.lan:8080 (winhttp)"},
      {"unusable environment does not fall through",
       std::nullopt,
       {{"HTTPS_PROXY", "socks5://s.lan:1080"}},
       true,
       "invalid (env): scheme \"socks5\" not supported (only http:// proxies)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemLookup sys;
    if (c.withSystem) sys = [] { return systemProxy("sys.lan:8080"); };
    EXPECT_EQ(String(ResolveProxy(c.settings, envOf(c.env), sys)), c.want);
  }
  // No lookups at all, and a system lookup that finds nothing: direct.
  EXPECT_EQ(ResolveProxy(std::nullopt, nullptr, nullptr), nullptr);
  EXPECT_EQ(ResolveProxy(std::nullopt, envOf({}), [] { return proxyRef(); }), nullptr);
  EXPECT_EQ(ResolveProxy(std::nullopt, envOf({}), [] { return std::make_shared<const Proxy>(); }), nullptr);
}

TEST(ResolveProxy, EnvironmentBypassList) {
  auto p = ResolveProxy(std::nullopt, envOf({{"HTTPS_PROXY", "p.lan:1"}, {"no_proxy", "corp.lan"}}), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->For("a.corp.lan:443"));
  p = ResolveProxy(std::nullopt, envOf({{"HTTPS_PROXY", "p.lan:1"}, {"NO_PROXY", "x.lan"}, {"no_proxy", "corp.lan"}}),
                   nullptr);
  EXPECT_TRUE(p->For("a.corp.lan:443"));
  EXPECT_FALSE(p->For("x.lan:443"));
}

TEST(ParseProxyURL, Table) {
  struct testCase {
    std::string in;
    std::string want;  // host:port, or the error text
    bool ok;
  };
  for (const auto& c : std::vector<testCase>{
           {"proxy.lan:3128", "proxy.lan:3128", true},
           {"proxy.lan", "proxy.lan:80", true},
           {"[fd00::1]", "[fd00::1]:80", true},
           {"[fd00::1]:8080", "[fd00::1]:8080", true},
           {"HTTP://Proxy.LAN:8080/some/path?q=1#f", "proxy.lan:8080", true},
           {"https://proxy.lan:443", "scheme \"https\" not supported (only http:// proxies)", false},
           {"socks5://proxy.lan:1080", "scheme \"socks5\" not supported (only http:// proxies)", false},
           {"http://user:secret@proxy.lan:3128",
            "credentials in the proxy URL are not supported (no proxy authentication in this agent version)", false},
           {"user@proxy.lan",
            "credentials in the proxy URL are not supported (no proxy authentication in this agent "
            "version)",
            false},
           {"http://:3128", "no proxy host", false},
           {"proxy.lan:31a8", "not a URL", false},
       }) {
    auto r = parseProxyURL(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->hostPort, c.want) << c.in;
      EXPECT_EQ(r->text(), "http://" + c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_THAT(r.error().text(), StartsWith(c.want)) << c.in;
    }
  }
}

Proxy proxyWith(bypassFn b) {
  Proxy p;
  p.URL = proxyURL{"proxy.lan:3128"};
  p.Source = "env";
  p.bypass = std::move(b);
  return p;
}

TEST(ProxyFor, NoProxyListTable) {
  struct testCase {
    std::string list, target;
    bool direct;
  };
  const std::string std = " Corp.LAN , .svc.lan,10.0.0.0/8,[fd00::1]:443";
  for (const auto& c : std::vector<testCase>{
           {std, "corp.lan:443", true},
           {std, "a.corp.lan:443", true},
           {std, "CORP.LAN:443", true},
           {std, "xcorp.lan:443", false},
           {std, "svc.lan:443", false},
           {std, "a.svc.lan:443", true},
           {std, "10.1.2.3:443", true},
           {std, "11.1.2.3:443", false},
           {std, "[fd00::1]:443", true},
           {std, "[fd00::1]:8443", true},
           {std, "[fd00::2]:443", false},
           {std, "other.lan:443", false},
           {std + ",*", "other.lan:443", true},
           {"corp.lan:8443", "corp.lan:443", false},
           {"corp.lan:8443", "corp.lan:8443", true},
           {"*.corp.lan", "corp.lan:443", false},
           {"*.corp.lan", "a.corp.lan:443", true},
           {"10.1.2.3", "[::ffff:10.1.2.3]:443", true},
           {"::ffff:10.0.0.0/104", "10.9.9.9:443", true},
           {"10.1.2.3:9999", "10.1.2.3:443", true},
           {"corp.lan", "10.1.2.3:443", false},
           {"fd00::/16", "[fd00:1::5]:443", true},
           {", ,", "a.lan:443", false},
       }) {
    Proxy p = proxyWith(noProxyMatcher(c.list));
    EXPECT_EQ(!p.For(c.target), c.direct) << c.list << " / " << c.target;
  }
}

TEST(ProxyFor, LoopbackAlwaysDirect) {
  Proxy p = proxyWith(nullptr);
  for (std::string t : {"localhost:443", "api.localhost:443", "localhost.:8443", "LOCALHOST:1", "127.0.0.2:443",
                        "[::1]:443", "127.255.0.1:1"}) {
    EXPECT_FALSE(p.For(t)) << t;
    EXPECT_EQ(p.Used(t), "") << t;
  }
  EXPECT_EQ(p.For("kyv.example:443")->hostPort, "proxy.lan:3128");
  EXPECT_EQ(p.Used("kyv.example:443"), "http://proxy.lan:3128");
  Proxy bad;
  bad.Source = "env";
  bad.err = base::Error("not a URL");
  EXPECT_FALSE(bad.For("kyv.example:443"));
}

TEST(ProxyString, Forms) {
  EXPECT_EQ(String(nullptr), "none");
  Proxy p;
  EXPECT_EQ(p.String(), "none");
  p.Source = "config";
  EXPECT_EQ(p.String(), "none (config)");
  p.URL = proxyURL{"[fd00::1]:80"};
  EXPECT_EQ(p.String(), "http://[fd00::1]:80 (config)");
}

TEST(ProxyErrorType, FoundInsideWrappedErrors) {
  base::Error inner("CONNECT kyv:443: proxy answered 403 Forbidden");
  base::Error e = base::wrap("Post \"https://kyv/x\"", newProxyError("127.0.0.1:3128", inner));
  auto pe = asProxyError(e);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->Proxy, "127.0.0.1:3128");
  EXPECT_EQ(pe->Err, inner);
  EXPECT_TRUE(base::is(e, inner));
  EXPECT_FALSE(asProxyError(base::Error("KYV-E-PROXY: proxy x: y")));
  EXPECT_FALSE(asProxyError(inner));
}

// Process-wide route reset around each dial test.
class Dial : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProxy(nullptr);
    SetSourceIP(std::nullopt);
  }
  void TearDown() override { SetUp(); }
  // A server that writes a greeting, for checking what arrives through the route.
  testing::loopbackListener greeter{[](int fd) {
    const char msg[] = "hello from the target";
    [[maybe_unused]] auto n = ::write(fd, msg, sizeof msg - 1);
    char tmp[64];
    while (::read(fd, tmp, sizeof tmp) > 0) {
    }
  }};
  static proxyRef through(const connectProxy& cp) {
    auto p = std::make_shared<Proxy>();
    p->Source = "config";
    p->URL = proxyURL{cp.target()};
    return p;
  }
  // The target as a name that is not loopback-by-rule, so the proxy is asked for it.
  std::string greeterViaName() const { return "kyv.test:" + std::to_string(greeter.port()); }
};

std::string readSome(const base::context& ctx, netConn& c, size_t n) {
  std::string out;
  while (out.size() < n) {
    char buf[256];
    auto r = c.wait(
        ctx, [&](ioHandler h) { c.async_read_some(asio::buffer(buf, std::min(n - out.size(), sizeof buf)), h); });
    if (!r) break;
    out.append(buf, *r);
  }
  return out;
}

TEST_F(Dial, DirectAndFromSourceAddress) {
  auto ctx = base::context::background();
  auto c = DialTCP(ctx, greeter.target());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(readSome(ctx, *c, 5), "hello");

  SetSourceIP(boost::asio::ip::make_address("127.0.0.2"));
  c = DialTCP(ctx, greeter.target());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_THAT(c->localAddr(), StartsWith("127.0.0.2:"));

  // An address this machine does not have: the system's error, for the direct dial and the proxy dial.
  SetSourceIP(boost::asio::ip::make_address("192.0.2.77"));
  c = DialTCP(ctx, greeter.target());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().errnum(), EADDRNOTAVAIL);
  EXPECT_THAT(c.error().text(), HasSubstr("192.0.2.77:0->127.0.0.1:"));
  EXPECT_THAT(c.error().text(), EndsWith("bind: cannot assign requested address"));

  connectProxy cp(connectProxy::proxyMode::ok);
  SetProxy(through(cp));
  c = DialTCP(ctx, greeterViaName());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text(), StartsWith("KYV-E-PROXY: proxy " + cp.target() + ": cannot reach the proxy: dial tcp"));
  EXPECT_EQ(c.error().errnum(), EADDRNOTAVAIL);
}

TEST_F(Dial, RefusedAndUnknownName) {
  auto ctx = base::context::background();
  int port = 0;
  int fd = testing::listenLoopback(port);
  ::close(fd);  // nothing listens there now
  auto c = dialDirect(ctx, "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(c.error().errnum(), ECONNREFUSED);

  // Names under the reserved "invalid" never exist: the same verdict with or without a DNS server.
  for (std::string name : {"no-such-host.invalid", "a.b.INVALID", "kyv.invalid.", "invalid"}) {
    c = dialDirect(ctx, name + ":443");
    ASSERT_FALSE(c) << name;
    EXPECT_EQ(c.error().text(), "dial tcp: lookup " + name + ": no such host");
    EXPECT_EQ(lookupErrorName(c.error()), name);
  }
  EXPECT_FALSE(lookupErrorName(base::Error("lookup x: y")));

  auto addrs = lookupHost(ctx, "localhost");
  ASSERT_TRUE(addrs) << addrs.error().text();
  EXPECT_FALSE(addrs->empty());
}

TEST_F(Dial, UnusableSettingFailsWithoutNetwork) {
  auto p = ResolveProxy(std::nullopt, envOf({{"HTTPS_PROXY", "https://p.lan"}}), [] { return systemProxy("x:1"); });
  SetProxy(p);
  auto c = DialTCP(base::context::background(), greeter.target());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(),
            "KYV-E-PROXY: proxy setting (env): scheme \"https\" not supported (only http:// proxies)");
  auto pe = asProxyError(c.error());
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->Proxy, "setting (env)");
  EXPECT_EQ(greeter.accepted(), 0);
}

TEST_F(Dial, ConnectAnswers) {
  struct testCase {
    connectProxy::proxyMode mode;
    std::string want;  // the inner text after "CONNECT <target>: "
  };
  const std::string target = greeterViaName();
  for (const auto& c : std::vector<testCase>{
           {connectProxy::proxyMode::auth407,
            "the proxy requires authentication (HTTP 407); proxy authentication is not supported in this agent "
            "version"},
           {connectProxy::proxyMode::forbidden403, "proxy answered 403 Forbidden"},
           {connectProxy::proxyMode::created201, "proxy answered 201 Created"},
       }) {
    connectProxy cp(c.mode);
    SetProxy(through(cp));
    auto r = DialTCP(base::context::background(), target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "KYV-E-PROXY: proxy " + cp.target() + ": CONNECT " + target + ": " + c.want);
    ASSERT_EQ(cp.heads().size(), 1u);
    EXPECT_EQ(cp.heads()[0],
              "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: halvarine-agent\r\n\r\n");
  }
}

TEST_F(Dial, TunnelCarriesBytesAfterTheAnswer) {
  // kyv.test is not a real name: the proxy reaches the target by its port alone.
  for (auto mode : {connectProxy::proxyMode::ok, connectProxy::proxyMode::okWithExtra}) {
    connectProxy cp(mode, "EXTRA");
    SetProxy(through(cp));
    auto ctx = base::context::background();
    auto c = DialTCP(ctx, greeterViaName());
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_FALSE(c->deadline());
    std::string want = mode == connectProxy::proxyMode::okWithExtra ? "EXTRAhello" : "hello";
    EXPECT_EQ(readSome(ctx, *c, want.size()), want);
  }
}

TEST_F(Dial, ProxyThatNeverAnswers) {
  base::fakeClock clock;
  connectProxy cp(connectProxy::proxyMode::silent);
  std::optional<base::Result<netConn>> got;
  std::thread t([&] { got = connectTunnel(base::context::background(clock), cp.target(), "kyv.test:443"); });
  ASSERT_TRUE(cp.waitHeads(1));
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(std::chrono::seconds(19));
  clock.advance(std::chrono::seconds(1));
  t.join();
  ASSERT_TRUE(got && !*got);
  const std::string text = (*got).error().text();
  EXPECT_THAT(text, StartsWith("KYV-E-PROXY: proxy " + cp.target() + ": CONNECT kyv.test:443: no answer: "));
  EXPECT_THAT(text, HasSubstr("i/o timeout"));
  EXPECT_THAT(text, EndsWith(" (context deadline exceeded)"));
}

TEST_F(Dial, CancelledTunnelSetUp) {
  connectProxy cp(connectProxy::proxyMode::silent);
  auto [ctx, cancel] = base::context::withCancel(base::context::background());
  std::optional<base::Result<netConn>> got;
  std::thread t([&, ctx = ctx] { got = connectTunnel(ctx, cp.target(), "kyv.test:443"); });
  ASSERT_TRUE(cp.waitHeads(1));
  cancel();
  t.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_THAT((*got).error().text(), EndsWith(" (context canceled)"));
}

}  // namespace
}  // namespace halvarine::httpx
