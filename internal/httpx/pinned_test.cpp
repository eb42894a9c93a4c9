/*
 * Drives the pinned HTTPS client against local TLS servers whose certificates come from one small
 * PKI, and checks pin verdicts, connection reuse, time limits, redirects, error decoding, the
 * proxy tunnel and agreement with curl. A typical test starts a server through serving(), builds a
 * Client from a pin set, sends GetJSON or PostJSON, then compares both the reply and what the
 * server recorded. Proxy, source address and idle connections are process-wide, so the fixture
 * resets them around its tests. A test that leaves an idle connection on a fake clock must drop it
 * before that clock is destroyed.
 */
#include "internal/base/mutex.h"
#include "internal/httpx/pinned.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/httpx/proxy.h"
#include "internal/httpx/testing/servers.h"
#include "internal/base/text.h"
#include "internal/httpx/util.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::httpx {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;
using testing::certPtr;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::httpResponse;
using testing::keyPtr;
using ::testing::StartsWith;
using testing::tlsServer;
using testing::tlsServerOptions;

// The expected pin, built from the test helper's digest and not through SPKIPin, so a mistake in
// the tested code cannot cancel itself out in a comparison.
std::string pinOf(const certPtr& c) { return base::base64Std(testing::spkiDigest(c)); }

// A small PKI made once: a root, an intermediate, and two leaf keys with the same name.
struct testPKI {
  // Members are initialised in declaration order, and each certificate needs its own key, its
  // issuer and the issuer's key from the lines above. Moving a certificate above one of them would
  // read a member that is not built yet.
  keyPtr rootKey = testing::makeKey(), midKey = testing::makeKey();
  keyPtr leafKey = testing::makeKey(), otherKey = testing::makeKey();
  certPtr root = testing::makeCert("Test Root", rootKey, nullptr, nullptr, true);
  certPtr mid = testing::makeCert("Test Issuing", midKey, root, rootKey, true);
  certPtr leaf = testing::makeCert("kyv.test", leafKey, mid, midKey);
  // Same name and same issuer as leaf but another key, so a client that refuses it can only be
  // judging by the key.
  certPtr other = testing::makeCert("kyv.test", otherKey, mid, midKey);
};
// Built on first use and kept until the process ends. Sharing one PKI means a pin taken in one
// place of a test matches the certificate served in another.
testPKI& pki() {
  static testPKI* p = new testPKI();
  return *p;
}

// Server options for a chain of leaf and intermediate; the root is not sent. Without a leaf and
// key the defaults from pki() are used. Pass both or neither, because the key has to belong to the
// leaf. An empty handler is fine only where no request is expected to get through.
tlsServerOptions serving(std::function<httpResponse(const testing::httpRequest&)> h, certPtr leaf = nullptr,
                         keyPtr key = nullptr) {
  tlsServerOptions o;
  o.chain = {leaf ? leaf : pki().leaf, pki().mid};
  o.key = key ? key : pki().leafKey;
  o.handler = std::move(h);
  return o;
}

httpResponse okJSON(std::string body) {
  httpResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Puts the process-wide route back to direct, with no source address and no idle connections.
// TearDown runs the same steps, so a proxy set by one test does not leak into tests that do not
// use this fixture.
class Pinned_ : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProxy(nullptr);
    SetSourceIP(std::nullopt);
    CloseIdle();
  }
  void TearDown() override { SetUp(); }
  base::context ctx = base::context::background();
};

TEST(SPKIPinTest, MatchesAnIndependentDigest) {
  EXPECT_EQ(SPKIPin(pki().leaf.get()), pinOf(pki().leaf));
  // The digest has 32 bytes, and padded base64 turns every started group of 3 bytes into 4
  // characters: 11 groups give 44.
  EXPECT_EQ(SPKIPin(pki().leaf.get()).size(), 44u);
  EXPECT_NE(SPKIPin(pki().leaf.get()), SPKIPin(pki().other.get()));
  // Starting from a null pointer makes i2d_X509 allocate the buffer itself, which is why it is
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(pki().leaf.get(), &der);
  auto fromDER = spkiPinDER(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  ASSERT_TRUE(fromDER);
  EXPECT_EQ(*fromDER, pinOf(pki().leaf));
  EXPECT_FALSE(spkiPinDER("not a certificate"));
}

TEST(PinnedTransportCache, KeyedByThePinSet) {
  std::string a = pinOf(pki().leaf), b = pinOf(pki().other);
  // The key has the prefix stripped and the pins sorted and joined with a comma, so spelling and
  // order do not split the cache. The next checks show the effect: the same set yields the same
  // transport, while one more pin, or none at all, yields another.
  EXPECT_EQ(pinCacheKey({b, "pin-sha256:" + a}), std::min(a, b) + "," + std::max(a, b));
  EXPECT_EQ(pinnedTransport({a, b}), pinnedTransport({"pin-sha256:" + b, a}));
  EXPECT_NE(pinnedTransport({a, b}), pinnedTransport({a, b, pinOf(pki().mid)}));
  EXPECT_NE(pinnedTransport({a}), pinnedTransport({}));
}

TEST_F(Pinned_, PinVerdicts) {
  tlsServer srv(serving([](const testing::httpRequest&) { return okJSON("{}"); }));
  const std::string leafPin = pinOf(pki().leaf);
  // The same digest in two other spellings. The table expects both to be refused: a pin has to be
  // in the standard alphabet with its padding.
  std::string urlSafe = base::base64RawURL(testing::spkiDigest(pki().leaf));
  std::string unpadded = leafPin.substr(0, leafPin.find('='));
  struct testCase {
    std::string name;
    std::vector<std::string> pins;
    bool ok;
  };
  // Only the leaf's own key counts. Pinning the intermediate or the root fails although both stand
  // above the leaf, and an empty pin set refuses every server instead of accepting it. Three rows
  // succeed, which is the request count checked after the loop.
  for (const auto& c : std::vector<testCase>{
           {"leaf pinned", {leafPin}, true},
           {"leaf pinned with the prefix", {"pin-sha256:" + leafPin}, true},
           {"leaf among others", {pinOf(pki().other), leafPin}, true},
           {"another key with the same name", {pinOf(pki().other)}, false},
           {"only the intermediate pinned", {pinOf(pki().mid)}, false},
           {"only the root pinned", {pinOf(pki().root)}, false},
           {"no pins at all", {}, false},
           {"URL-safe form", {urlSafe}, false},
           {"unpadded form", {unpadded}, false},
       }) {
    SCOPED_TRACE(c.name);
    Client cl = Pinned(std::chrono::seconds(10), c.pins);
    auto r = GetJSON(ctx, cl, "https://" + srv.target() + "/v1/x");
    if (c.ok) {
      EXPECT_FALSE(r.err) << r.err->text();
    } else {
      ASSERT_TRUE(r.err);
      // The message carries the pin the server presented, not the ones that were configured, so it
      // reads the same for all refused rows.
      EXPECT_EQ(r.err->text(), "Get \"https://" + srv.target() +
                                   "/v1/x\": KYV-E-PIN-MISMATCH: server certificate pin " + leafPin +
                                   " not in profile");
      EXPECT_TRUE(r.headers.begin() == r.headers.end());
    }
  }
  // A refused server never saw a request.
  EXPECT_EQ(srv.requests().size(), 3u);
}

TEST_F(Pinned_, OldTLSVersionsAreRefused) {
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    // The handler may be empty here, as no handshake completes and so no request reaches it. The
    // version is fixed by setting minimum and maximum alike.
    auto o = serving(nullptr);
    o.minVersion = version;
    o.maxVersion = version;
    o.lowSecurity = true;
    tlsServer srv(o);
    Client cl = Pinned(std::chrono::seconds(10), {pinOf(pki().leaf)});
    auto r = GetJSON(ctx, cl, "https://" + srv.target() + "/");
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err->text(), HasSubstr(": tls: ")) << r.err->text();
    EXPECT_EQ(srv.handshakes(), 0);
  }
  // The same low-security server allowed TLS 1.2 works: the refusal above is the version.
  auto o = serving([](const testing::httpRequest&) { return okJSON("{}"); });
  o.minVersion = TLS1_1_VERSION;
  o.lowSecurity = true;
  tlsServer srv(o);
  Client cl = Pinned(std::chrono::seconds(10), {pinOf(pki().leaf)});
  EXPECT_FALSE(GetJSON(ctx, cl, "https://" + srv.target() + "/").err);
}

TEST_F(Pinned_, ServerNameAndApplicationProtocol) {
  tlsServer srv(serving([](const testing::httpRequest&) { return okJSON("{}"); }));
  Client cl = Pinned(std::chrono::seconds(10), {pinOf(pki().leaf)});
  ASSERT_FALSE(GetJSON(ctx, cl, "https://" + srv.target() + "/").err);
  ASSERT_FALSE(GetJSON(ctx, cl, "https://localhost:" + std::to_string(srv.port()) + "/").err);
  // The address form sends no server name, since TLS server names are host names and not IP
  // literals; only the localhost request carries one. Both names reach the same port.
  EXPECT_EQ(srv.serverNames(), (std::vector<std::string>{"", "localhost"}));
  // The offer is in wire form: one length byte, 8, then the eight characters of http/1.1. A single
  // entry means HTTP/2 is not offered.
  EXPECT_EQ(srv.alpnOffers(), (std::vector<std::string>{"\x08http/1.1", "\x08http/1.1"}));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].headers["host"], "localhost:" + std::to_string(srv.port()));
}

TEST_F(Pinned_, ConnectionsAreReusedAndClosed) {
  tlsServer srv(serving([](const testing::httpRequest&) { return okJSON("{\"n\":1}"); }));
  const std::vector<std::string> pins = {pinOf(pki().leaf)};
  const std::string url = "https://" + srv.target() + "/v1/agent";
  {
    // Two clients with different time limits but the same pins share one transport. The five
    // requests alternate between them and still need a single handshake, so the limit belongs to
    // the client and not to the connection.
    Client a = Pinned(std::chrono::seconds(10), pins), b = Pinned(std::chrono::seconds(5), pins);
    for (int i = 0; i < 5; ++i) {
      json::value v;
      ASSERT_FALSE(GetJSON(ctx, i % 2 ? a : b, url, intoJSON(v)).err);
      EXPECT_EQ(v.at("n").as_int64(), 1);
    }
    EXPECT_EQ(srv.handshakes(), 1);
  }
  CloseIdle();
  // This client has the pin set used before, so the second handshake comes from CloseIdle having
  // dropped the kept connection, not from a new cache key.
  Client c = Pinned(std::chrono::seconds(10), pins);
  ASSERT_FALSE(GetJSON(ctx, c, url).err);
  EXPECT_EQ(srv.handshakes(), 2);

  // The server drops its side: the next request finds a fresh connection.
  srv.dropConnections();
  ASSERT_FALSE(GetJSON(ctx, c, url).err);
  EXPECT_EQ(srv.handshakes(), 3);
}

TEST_F(Pinned_, IdleConnectionsExpireAfterSixtySeconds) {
  base::fakeClock clock;
  auto fctx = base::context::background(clock);
  tlsServer srv(serving([](const testing::httpRequest&) { return okJSON("{}"); }));
  // The second pin matches no certificate. It only gives this test a cache key of its own, so that
  // the idle count does not include connections of other tests, while the leaf pin still lets the
  // server pass.
  const std::vector<std::string> pins = {pinOf(pki().leaf), "pin-sha256:idle-test"};
  Client c = Pinned(std::chrono::seconds(0), pins);
  ASSERT_FALSE(GetJSON(fctx, c, "https://" + srv.target() + "/").err);
  EXPECT_EQ(idleConnections(c.transport()), 1u);
  // The two steps pin down the boundary: at 59 seconds the connection is still kept, at exactly 60
  // it is gone. The next request therefore needs the second handshake.
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(idleConnections(c.transport()), 1u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(idleConnections(c.transport()), 0u);
  ASSERT_FALSE(GetJSON(fctx, c, "https://" + srv.target() + "/").err);
  EXPECT_EQ(srv.handshakes(), 2);
  CloseIdle();  // the idle timer lives on this test's clock
}

// Opens ten connections at once and checks that only eight stay idle when the answers are in. The
// handler holds each request until all ten have arrived, because a request answered early would
// free its connection for reuse and fewer than ten would be opened.
TEST_F(Pinned_, AtMostEightIdlePerHost) {
  base::Mutex mu;
  std::condition_variable cv;
  int arrived GUARDED_BY(mu) = 0;
  tlsServer srv(serving([&](const testing::httpRequest&) {
    base::mutexLock lk(mu);
    ++arrived;
    cv.notify_all();
    // The wait is bounded so that a client that opens too few connections fails the test instead
    // of hanging it. The client's limit of 20 seconds is longer, so the handler gives up first.
    cv.wait_for(lk.native(), std::chrono::seconds(10), [&]() REQUIRES(mu) { return arrived >= 10; });
    return okJSON("{}");
  }));
  const std::vector<std::string> pins = {pinOf(pki().leaf), "pin-sha256:eight"};
  Client c = Pinned(std::chrono::seconds(20), pins);
  std::vector<std::thread> ts;
  std::atomic<int> fails{0};
  for (int i = 0; i < 10; ++i) {
    ts.emplace_back([&] {
      if (GetJSON(ctx, c, "https://" + srv.target() + "/").err) fails++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(fails.load(), 0);
  EXPECT_EQ(srv.handshakes(), 10);
  // Ten connections came back and the limit is eight, so two were closed and not kept.
  EXPECT_EQ(idleConnections(c.transport()), 8u);
}

TEST_F(Pinned_, ErrorAnswers) {
  struct testCase {
    // One row is one server answer and the decoded error it must yield; retryAfter is in seconds,
    // with 0 for no usable value.
    std::string name;
    httpResponse res;
    std::string code, msg;
    int64_t retryAfter;
  };
  auto mk = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
    httpResponse r;
    r.status = status;
    r.reason = "X";
    r.body = std::move(body);
    r.headers = std::move(h);
    return r;
  };
  const std::string inner =
      R"({"code":"KYV-E-ENROLL-DENIED","message":"token used","retry":false,"user_action":"new token","attempts_left":2})";
  // The rows fix the decoding order. An object under "error" is used only if it has a code;
  // otherwise the top level is tried. Without a code, or with a member of the wrong type, the code
  // becomes KYV-E-SERVER-UNAVAILABLE and the trimmed body becomes the message. For the delay,
  // retry_after_sec in the body beats the header, so 5 wins over 30; a header that is zero,
  // negative or a date counts as 0.
  std::vector<testCase> cases = {
      {"wrapped", mk(403, "{\"error\":" + inner + "}"), "KYV-E-ENROLL-DENIED", "token used", 0},
      {"bare", mk(403, inner), "KYV-E-ENROLL-DENIED", "token used", 0},
      {"HTML", mk(502, "  <html><body>Bad gateway</body></html>\n"), "KYV-E-SERVER-UNAVAILABLE",
       "<html><body>Bad gateway</body></html>", 0},
      {"wrapper without code falls back to bare",
       mk(400, R"({"error":{"message":"m"},"code":"KYV-E-TOP","message":"top"})"), "KYV-E-TOP", "top", 0},
      {"wrong type", mk(400, R"({"code":"KYV-E-X","retry":"yes"})"), "KYV-E-SERVER-UNAVAILABLE",
       R"({"code":"KYV-E-X","retry":"yes"})", 0},
      {"no code", mk(500, R"({"message":"m"})"), "KYV-E-SERVER-UNAVAILABLE", R"({"message":"m"})", 0},
      {"Retry-After", mk(503, "", {{"Retry-After", " 30 "}}), "KYV-E-SERVER-UNAVAILABLE", "", 30},
      {"member wins",
       mk(503, R"({"code":"KYV-E-BUSY","message":"later","retry_after_sec":5})", {{"Retry-After", "30"}}), "KYV-E-BUSY",
       "later", 5},
      {"Retry-After zero", mk(503, "", {{"Retry-After", "0"}}), "KYV-E-SERVER-UNAVAILABLE", "", 0},
      {"Retry-After negative", mk(503, "", {{"Retry-After", "-5"}}), "KYV-E-SERVER-UNAVAILABLE", "", 0},
      {"Retry-After date", mk(503, "", {{"Retry-After", "Fri, 31 Dec 1999 23:59:59 GMT"}}), "KYV-E-SERVER-UNAVAILABLE",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsServer srv(serving([&](const testing::httpRequest&) { return c.res; }));
    Client cl = Pinned(std::chrono::seconds(10), {pinOf(pki().leaf)});
    // Starts with a known value so that a change would show: an error answer must not be written
    // into the caller's result.
    json::value untouched = json::parse("{\"keep\":true}");
    auto r = PostJSON(ctx, cl, "https://" + srv.target() + "/v1/enroll", json::parse("{\"a\":1}"), intoJSON(untouched));
    ASSERT_TRUE(r.err);
    ASSERT_TRUE(r.apiError);
    EXPECT_EQ(r.apiError->Status, c.res.status);
    EXPECT_EQ(r.apiError->Code, c.code);
    EXPECT_EQ(r.apiError->Msg, c.msg);
    EXPECT_EQ(r.apiError->RetryAfterSec, c.retryAfter);
    EXPECT_EQ(r.err->text(), c.code + " (http " + std::to_string(c.res.status) + "): " + c.msg);
    EXPECT_EQ(untouched, json::parse("{\"keep\":true}"));
    // Headers are handed back for an error answer too, unlike for a pin mismatch, where there was
    // no answer to take them from.
    EXPECT_TRUE(r.headers.find("Content-Length") != r.headers.end());
  }
  // Covers the members that the table does not compare, by calling the decoder directly without a
  // server.
  APIError full = decodeAPIError(403, "{\"error\":" + inner + "}", {});
  EXPECT_TRUE(full.Action == "new token" && full.AttemptsLeft == 2 && !full.Retry);
}

TEST_F(Pinned_, ErrorMessageIsBoundedButKeepsItsCode) {
  std::string longMsg(2000, 'x');
  APIError e = decodeAPIError(500, R"({"code":"KYV-E-BIG","message":")" + longMsg + "\"}", {});
  // The full 2000 characters stay in Msg. Only the printed form is cut, to 512 characters followed
  // by an ellipsis in UTF-8, and the code stands in front so the cut cannot reach it.
  EXPECT_EQ(e.Msg, longMsg);
  EXPECT_EQ(e.Error(), "KYV-E-BIG (http 500): " + std::string(512, 'x') + "\xe2\x80\xa6");
}

TEST_F(Pinned_, GoodAnswers) {
  // An empty JSON array padded with spaces to 10 bytes over the limit. Whole, it would decode; cut
  // at kMaxAnswer, it loses the closing bracket and must fail. That makes the cut visible to the
  // JSON sink, while the raw sink below shows the exact length.
  std::string big(kMaxAnswer + 10, ' ');
  big[0] = '[';
  big[kMaxAnswer + 9] = ']';
  std::map<std::string, httpResponse> routes = {
      {"/empty", okJSON("")},
      {"/json", okJSON(R"({"known":1,"unknown":{"deep":[1,2]}})")},
      {"/bad", okJSON("{not json")},
      {"/big", okJSON(big)},
  };
  httpResponse notModified;
  notModified.status = 304;
  notModified.reason = "Not Modified";
  notModified.headers = {{"ETag", "\"v7\""}};
  // The table is complete before the server starts, because the handler reads it without a lock.
  // An unknown path would make at() throw.
  routes["/304"] = notModified;
  tlsServer srv(serving([&](const testing::httpRequest& r) { return routes.at(r.target); }));
  Client cl = Pinned(std::chrono::seconds(10), {pinOf(pki().leaf)});
  const std::string base = "https://" + srv.target();

  json::value v = json::parse("{\"keep\":1}");
  auto r = GetJSON(ctx, cl, base + "/empty", intoJSON(v));
  EXPECT_FALSE(r.err);
  // An empty body is a success that leaves the result as it was, so callers can tell it from a
  // decoded value only by what they put in beforehand.
  EXPECT_EQ(v, json::parse("{\"keep\":1}"));

  r = GetJSON(ctx, cl, base + "/json", intoJSON(v));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(v.at("known").as_int64(), 1);
  std::string raw;
  r = GetJSON(ctx, cl, base + "/json", intoRaw(raw));
  EXPECT_EQ(raw, R"({"known":1,"unknown":{"deep":[1,2]}})");

  r = GetJSON(ctx, cl, base + "/bad", intoJSON(v));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->text(), StartsWith("decode reply: "));

  r = GetJSON(ctx, cl, base + "/big", intoJSON(v));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->text(), StartsWith("decode reply: "));
  std::string cut;
  r = GetJSON(ctx, cl, base + "/big", intoRaw(cut));
  EXPECT_EQ(cut.size(), kMaxAnswer);

  r = GetJSON(ctx, cl, base + "/304", intoJSON(v));
  ASSERT_TRUE(r.err);
  // A 304 is reported as an error with an identity of its own, and its headers still come along,
  // so the caller can compare the ETag.
  EXPECT_EQ(*r.err, errNotModified());
  EXPECT_EQ(r.err->text(), "not modified (304)");
  EXPECT_EQ(r.headers["ETag"], "\"v7\"");

  // The request as the centre sees it.
  auto posted = PostJSON(ctx, cl, base + "/json", json::parse(R"({"b":[true]})"));
  EXPECT_FALSE(posted.err);
  // Looks at the last recorded request, as the GETs above were recorded by the same server. Header
  // names are looked up in lower case.
  auto last = srv.requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.headers["content-type"], "application/json");
  EXPECT_EQ(last.body, R"({"b":[true]})");
}

TEST_F(Pinned_, Redirects) {
  int hops = 0;
  // Declared before the server is made because the handler captures it by reference and asks it
  // for the address to redirect to. The handler runs only for requests, and the first one is sent
  // after the assignment.
  std::unique_ptr<tlsServer> srv;
  srv = std::make_unique<tlsServer>(serving([&](const testing::httpRequest& r) {
    httpResponse res;
    if (r.target == "/loop") {
      res.status = 302;
      res.reason = "Found";
      res.headers = {{"Location", "/loop"}};
      ++hops;
    } else if (r.target == "/see-other") {
      res.status = 303;
      res.reason = "See Other";
      res.headers = {{"Location", "https://" + srv->target() + "/final?from=303"}};
    } else if (r.target == "/plain") {
      res.status = 307;
      res.reason = "Temporary Redirect";
      res.headers = {{"Location", "http://" + srv->target() + "/final"}};
    } else {
      res = okJSON("{\"method\":\"" + r.method + "\"}");
    }
    return res;
  }));
  Client cl = Pinned(std::chrono::seconds(10), {pinOf(pki().leaf)});
  const std::string base = "https://" + srv->target();
  json::value v;
  auto r = PostJSON(ctx, cl, base + "/see-other", json::parse("{}"), intoJSON(v));
  ASSERT_FALSE(r.err) << r.err->text();
  // After a 303 the POST is followed by a GET, and the query of the new location is kept.
  EXPECT_EQ(v.at("method").as_string(), "GET");
  EXPECT_EQ(srv->requests().back().target, "/final?from=303");

  r = GetJSON(ctx, cl, base + "/plain");
  ASSERT_TRUE(r.err);
  // The error names the address that was refused and not the one first asked for. The plain-text
  // address is not contacted: the pin check needs TLS.
  EXPECT_EQ(r.err->text(), "Get \"http://" + srv->target() + "/final\": redirect to a non-https address refused");

  r = GetJSON(ctx, cl, base + "/loop");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "Get \"" + base + "/loop\": stopped after 10 redirects");
  // The first request plus ten followed redirects make 11 calls; the eleventh redirect answer ends
  // the chain.
  EXPECT_EQ(hops, 11);
  srv.reset();
}

TEST_F(Pinned_, WholeExchangeTimeLimit) {
  base::fakeClock clock;
  // Two signals order the threads: arrived tells the test that the request is in the handler, and
  // release lets the handler answer. A promise can be set only once, so the handler must not run
  // twice in this test.
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  tlsServer srv(serving([&](const testing::httpRequest&) {
    arrived.set_value();
    released.wait_for(std::chrono::seconds(10));
    return okJSON("{}");
  }));
  Client cl = Pinned(std::chrono::seconds(15), {pinOf(pki().leaf)});
  reply r;
  std::thread t([&] { r = GetJSON(base::context::background(clock), cl, "https://" + srv.target() + "/slow"); });
  // Advancing the clock before this point could hit the dial or the handshake, which fail with
  // other errors. Here the connection is up and only the answer is outstanding.
  arrived.get_future().wait();
  clock.advance(std::chrono::seconds(15));
  t.join();
  // Released only after the client has returned, so no answer can arrive before the time limit
  // does.
  release.set_value();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(),
            "Get \"https://" + srv.target() + "/slow\": context deadline exceeded (Client.Timeout exceeded)");
  EXPECT_TRUE(base::is(*r.err, base::errDeadlineExceeded()));
}

// A peer that takes the connection and never finishes the handshake ends the request at the dial
// limit, or at the client's own limit when that is shorter, with a failure of its own: not the
// time limit of the whole exchange. A server that answers is reached as before on the same clock.
TEST_F(Pinned_, AHandshakeThatNeverEndsFailsAtTheDialLimit) {
  struct testCase {
    std::chrono::seconds clientLimit, fires;
    std::string within;
  };
  // The shorter limit decides. With 60 seconds for the client, the handshake ends after 20; with
  // 10 seconds for the client, it ends after 10, and the message names that figure.
  std::vector<testCase> cases = {{std::chrono::seconds(60), std::chrono::seconds(20), "20s"},
                                 {std::chrono::seconds(10), std::chrono::seconds(10), "10s"}};
  testing::muteServer mute;
  int spoken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.within);
    base::fakeClock clock;
    Client cl = Pinned(c.clientLimit, {pinOf(pki().leaf)});
    reply r;
    std::thread t([&] { r = GetJSON(base::context::background(clock), cl, mute.origin() + "/v1/agent/bootstrap"); });
    // The count runs on across the rows because they share one silent peer. Waiting for it puts
    // the client inside the handshake before the clock moves.
    ASSERT_TRUE(mute.waitSpokenTo(++spoken));
    clock.advance(c.fires);
    t.join();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "Get \"" + mute.origin() + "/v1/agent/bootstrap\": tls: " + mute.target() +
                                 " took the connection but did not finish the handshake within " + c.within);
    EXPECT_TRUE(base::is(*r.err, errHandshakeOverdue()));
    EXPECT_FALSE(base::is(*r.err, base::errDeadlineExceeded())) << "not the limit of the whole exchange";
  }
  tlsServer srv(serving([](const testing::httpRequest&) { return okJSON("{}"); }));
  base::fakeClock clock;
  // The connection kept idle has its expiry on this clock: it goes first.
  struct idleFirst {
    // Locals are destroyed in reverse order, so this runs after the client is gone and before the
    // clock is. A destructor also covers the early return of a failed assertion.
    ~idleFirst() { CloseIdle(); }
  } idleGoesFirst;
  Client cl = Pinned(std::chrono::seconds(60), {pinOf(pki().leaf)});
  EXPECT_FALSE(GetJSON(base::context::background(clock), cl, "https://" + srv.target() + "/ok").err);
}

TEST_F(Pinned_, ThroughTheProxyTunnel) {
  testing::connectProxy cp(testing::connectProxy::proxyMode::ok);
  auto p = std::make_shared<Proxy>();
  p->Source = "config";
  // No bypass is set, and the test asks for a name other than localhost, because loopback targets
  // go direct even with a proxy configured.
  p->URL = proxyURL{cp.target()};
  SetProxy(p);
  tlsServer srv(serving([](const testing::httpRequest&) { return okJSON("{}"); }));
  Client cl = Pinned(std::chrono::seconds(10), {pinOf(pki().leaf)});
  const std::string target = "kyv.test:" + std::to_string(srv.port());
  auto r = GetJSON(ctx, cl, "https://" + target + "/v1/x");
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(srv.serverNames(), std::vector<std::string>{"kyv.test"});
  ASSERT_EQ(cp.heads().size(), 1u);
  // The proxy receives the name and not an address, so the target is not resolved on this side.
  // The TLS server name is that of the target as well.
  EXPECT_THAT(cp.heads()[0], StartsWith("CONNECT " + target + " HTTP/1.1\r\n"));

  // The pin check also holds inside a tunnel: the proxy is the same for both dials and only the
  // pin set decides.
  auto ws = dialPinned(ctx, {pinOf(pki().other)}, target);
  ASSERT_FALSE(ws);
  EXPECT_THAT(ws.error().text(), StartsWith("KYV-E-PIN-MISMATCH: "));
  ws = dialPinned(ctx, {pinOf(pki().leaf)}, target);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(SPKIPin((*ws)->peerCertificate()), pinOf(pki().leaf));
}

// The channel's WebSocket runs on the pinned stream, tunnel and all; this server declines
// the upgrade, which shows that the request went out over it.
TEST_F(Pinned_, WebSocketRunsOnThePinnedStream) {
  tlsServer srv(serving([](const testing::httpRequest&) { return okJSON("{}"); }));
  auto tls = dialPinned(ctx, {pinOf(pki().leaf)}, srv.target());
  ASSERT_TRUE(tls) << tls.error().text();
  // The stream is moved out of the dialled connection, so the WebSocket owns it from here on and
  // the connection object must not be used for traffic again.
  boost::beast::websocket::stream<tlsStream> ws(std::move((*tls)->stream()));
  // The layers are WebSocket, TLS, then the connection whose wait() runs the operation under the
  // context. The handshake handler gets only an error code, so the lambda adds a byte count of 0.
  auto r = ws.next_layer().next_layer().wait(
      ctx, [&](ioHandler h) { ws.async_handshake(srv.target(), "/agent/v1/ws", [h](error_code ec) { h(ec, 0); }); });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("declined"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/agent/v1/ws");
  EXPECT_EQ(reqs[0].headers["upgrade"], "websocket");
}

TEST(ProfileHeaders, Table) {
  headerFields h;
  // Without a device id nothing is set, even though the other values are given.
  SetProfileHeaders(h, "", 7, "halvarine-agent/1.0 windows");
  EXPECT_TRUE(h.begin() == h.end());
  // An older value is put in first to show that it is replaced by 42 and not sent beside it.
  h.set("X-KYV-Profile-Have", "1");
  SetProfileHeaders(h, "dev-1", 42, "");
  EXPECT_EQ(h["X-KYV-Device-Id"], "dev-1");
  EXPECT_EQ(h["X-KYV-Profile-Have"], "42");
  EXPECT_TRUE(h.find("X-KYV-Client") == h.end());
  SetProfileHeaders(h, "dev-2", 0, "halvarine-agent/1.0 windows");
  EXPECT_EQ(h["X-KYV-Device-Id"], "dev-2");
  // Setting the id a second time leaves one header. A version of 0 is sent as "0", whereas an
  // empty client text leaves its header out, as the call above shows.
  EXPECT_EQ(h.count("X-KYV-Device-Id"), 1u);
  EXPECT_EQ(h["X-KYV-Profile-Have"], "0");
  EXPECT_EQ(h["X-KYV-Client"], "halvarine-agent/1.0 windows");
}

TEST(TransportError, CarriedFirst) {
  // The wrapped error keeps the text of its cause behind the prefix and still answers to
  // errTransport(), so callers can test the kind without reading the text.
  base::Error cause("dial tcp 1.2.3.4:443: connect: connection refused");
  base::Error e = transportError(cause);
  EXPECT_EQ(e.text(), "transport: dial tcp 1.2.3.4:443: connect: connection refused");
  EXPECT_TRUE(base::is(e, errTransport()));
}

// ---- agreement with OpenSSL's server and curl's pin check ----------------------------------

// Runs a shell command, answering its exit status and its first output line. The rest is read
// too: closing the pipe early would end the command on a broken pipe, with a failure of its own.
std::pair<int, std::string> run(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {-1, ""};
  std::string out;
  char buf[512];
  for (bool first = true; fgets(buf, sizeof buf, f); first = false) {
    // Keeps the line break, and at most 511 characters, since the buffer also holds the
    // terminating zero.
    if (first) out = buf;
  }
  int st = pclose(f);
  // An exit status exists only for a command that ended by itself; one ended by a signal gives -1,
  // as does a pipe that could not be opened.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST_F(Pinned_, AgreesWithCurlAndOpenSSL) {
  ASSERT_EQ(run("command -v curl && command -v openssl").first, 0)
      << "curl and openssl are installed by scripts/setup (scripts/packages/base.txt)";
  halvarine::testutil::tempDir dir;
  std::string cert = dir / "leaf.pem", key = dir / "leaf.key";
  ASSERT_TRUE(dir.write("leaf.pem", testing::pem(pki().leaf) + testing::pem(pki().mid)));
  ASSERT_TRUE(dir.write("leaf.key", testing::pem(pki().leafKey)));
  // openssl s_server on a port of its choosing; the shell names its pid, s_server its port.
  FILE* srvOut = popen(
      ("echo $$; exec openssl s_server -accept 127.0.0.1:0 -cert " + cert + " -key " + key + " -www 2>&1").c_str(),
      "r");
  ASSERT_NE(srvOut, nullptr);
  char line[512];
  int pid = 0, port = 0;
  // Reads until the port is known or the output ends. The first line is the shell's pid. As exec
  // replaces the shell without changing the pid, it is also the pid of s_server, which the signal
  // at the end relies on.
  while (port == 0 && fgets(line, sizeof line, srvOut)) {
    std::string l = line;
    if (pid == 0) {
      pid = std::stoi(l);
    } else if (l.starts_with("ACCEPT ")) {
      port = std::stoi(l.substr(l.rfind(':') + 1));
    }
  }
  ASSERT_NE(port, 0) << "s_server did not start";
  tlsServer ours(serving([](const testing::httpRequest&) { return okJSON("{}"); }));

  for (const auto& pin : {pinOf(pki().leaf), pinOf(pki().other), pinOf(pki().mid)}) {
    for (const std::string& target : {"127.0.0.1:" + std::to_string(port), ours.target()}) {
      SCOPED_TRACE(pin + " at " + target);
      Client cl = Pinned(std::chrono::seconds(10), {pin});
      std::string agentAsk = "https://" + target + "/";
      bool agentOK = !GetJSON(ctx, cl, agentAsk).err;
      // With -k curl skips its check of the certificate chain, so its exit status depends on the
      // pin and not on the unknown test root.
      auto [rc, out] = run("curl -s -k -o /dev/null --max-time 10 --pinnedpubkey 'sha256//" + pin + "' " + agentAsk);
      EXPECT_EQ(agentOK, rc == 0) << "curl exit " << rc;
      // Agreement alone could mean that both are wrong, so the verdict is also compared with the
      // expected one: only the leaf's pin passes.
      EXPECT_EQ(agentOK, pin == pinOf(pki().leaf));
    }
  }
  ::kill(pid, SIGTERM);
  // pclose waits for the process to end, so the signal has to be sent first; s_server would
  // otherwise keep running and the test would hang.
  pclose(srvOut);
}

}  // namespace
}  // namespace halvarine::httpx
