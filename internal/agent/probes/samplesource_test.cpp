#include "internal/agent/probes/samplesource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/json/serialize.hpp>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/probes/localservers_testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;

planSource pageSource(std::string protocol, int port, std::string sample, std::string path = "") {
  planSource s;
  s.kind = "local";
  s.protocol = std::move(protocol);
  s.port = port;
  s.sample = std::move(sample);
  s.http_path = std::move(path);
  return s;
}

sampleFetch fetch(const planSource& s) {
  auto [ctx, cancel] = base::context::withTimeout(base::context::background(), std::chrono::seconds(2));
  auto f = defaultFetchSample(ctx, pageClient(), s);
  cancel();
  return f;
}

std::string record(uint8_t type, std::string_view content, uint8_t version = 1) {
  std::string r;
  fcgiRecord(r, type, content);
  r[0] = char(version);
  return r;
}

std::string output(std::string_view text) { return record(6, text); }
std::string endRequest() { return record(3, std::string(8, '\0')); }

TEST(SamplePages, Parsers) {
  auto nginx = parseNginxStatus(
      "Active connections: 2 \r\nserver accepts handled requests\r\n 10 9 25 \r\nReading: 0 Writing: 1 Waiting: 1 "
      "\r\n");
  EXPECT_EQ(nginx, (sampleFigures{{"connections_active", 2},
                                  {"accepted_total", 10},
                                  {"requests_total", 25},
                                  {"dropped_total", 1},
                                  {"connections_reading", 0},
                                  {"connections_writing", 1},
                                  {"connections_waiting", 1}}));
  EXPECT_TRUE(parseNginxStatus("Active connections: 2\n").empty());

  auto apache = parseApacheStatus("Total kBytes: 2\nScoreboard: W_..\nBusyWorkers: 1\nIdleWorkers: x\n");
  EXPECT_EQ(apache, (sampleFigures{{"bytes_total", 2048}, {"workers_open", 2}, {"workers_busy", 1}}));
  EXPECT_TRUE(parseApacheStatus("Total kBytes: 2\nScoreboard: W_..\n").empty());

  std::string head = "# pxname,svname,qcur,scur,stot,econ,status\n";
  auto ha = parseHAProxyStats(head + "fe,FRONTEND,,3,10,,OPEN\nfe2,FRONTEND,,4,5,,OPEN\nbe,BACKEND,2,0,0,1,UP\n");
  EXPECT_EQ(ha, (sampleFigures{{"connections_active", 7},
                               {"sessions_total", 15},
                               {"queue", 2},
                               {"connect_errors_total", 1},
                               {"servers_up", 0},
                               {"servers_down", 0}}));
  auto servers = parseHAProxyStats(head + "fe,FRONTEND,,1,1,,OPEN\nbe,s1,,,,,UP 1/3\nbe,s2,,,,,DOWN\n");
  EXPECT_EQ(servers.at("servers_up"), 1);
  EXPECT_EQ(servers.at("servers_down"), 1);
  EXPECT_EQ(servers.at("queue"), 0);
  EXPECT_TRUE(parseHAProxyStats(head + "be,BACKEND,2,0,0,1,UP\n").empty());
  EXPECT_TRUE(parseHAProxyStats("pxname,svname\nfe,FRONTEND\n").empty());

  EXPECT_TRUE(parsePHPFPMStatus(R"({"pool":"www","active processes":1})").empty());
  auto fpm = parsePHPFPMStatus("pool:   www\nactive processes: 1\nlisten queue len: 4096\nslow requests: -1\n");
  EXPECT_EQ(fpm, (sampleFigures{{"workers_busy", 1}, {"queue_limit", 4096}}));
  EXPECT_TRUE(parsePHPFPMStatus("active processes: 1\n").empty());
}

TEST(SamplePages, NumbersAndLabels) {
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<double>>>{
           {"12.5", 12.5},
           {"007", 7},
           {" 42 ", 42},
           {"-1", std::nullopt},
           {"1e5", std::nullopt},
           {"1,000", std::nullopt},
           {"1.2.3", std::nullopt},
           {".", std::nullopt},
           {"", std::nullopt},
           {std::string(25, '1'), std::nullopt},
           {std::string(19, '9'), std::nullopt},  // above 1e18
           {"0x1F", std::nullopt},
       }) {
    EXPECT_EQ(sampleNumber(text), want) << text;
  }
  EXPECT_EQ(sampleLabel("nginx", ""), "nginx");
  EXPECT_EQ(sampleLabel("nginx", "web frontend"), "nginx.web_fr");
  EXPECT_EQ(sampleLabel("phpfpm", "ä"), "phpfpm._");
  EXPECT_EQ(sampleLabel("db", "a:b-c_d.e"), "db.a:b-c_");
}

TEST(FastCGI, Answers) {
  struct row {
    std::string name, server, page, reason;
  };
  std::vector<row> rows = {
      {"joined",
       output("Status: 200 OK\r\nContent-type: text/plain\r\n\r\npool: a\n") + output("more\n") + endRequest(),
       "pool: a\nmore\n", ""},
      // The first STDOUT record would pass 65,536 bytes of output only with the second.
      {"too big dropped",
       output("X: y\r\n\r\n") + record(6, std::string(65'530, 'a')) + record(6, std::string(600, 'b')) +
           output("tail") + endRequest(),
       "", ""},
      {"no status", output("Content-type: text/plain\r\n\r\nbody") + endRequest(), "body", ""},
      {"404", output("Status: 404 Not Found\r\n\r\nFile not found.") + endRequest(), "", "answer"},
      {"no header end", output("just text") + endRequest(), "", "answer"},
      {"close before end", output("\r\n\r\npartial"), "partial", ""},
      {"close before output", "", "", "answer"},
      {"bad version", record(6, "x", 2), "", "answer"},
      {"stderr ignored", record(7, "warning") + output("\r\n\r\nok") + endRequest(), "ok", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::scriptedServer srv([&](const std::string&) { return r.server; }, false);
    auto f = fetch(pageSource("fcgi", srv.port(), "phpfpm_status", "/status?json"));
    EXPECT_EQ(f.reason, r.reason);
    if (r.name == "too big dropped") {
      EXPECT_TRUE(f.page == std::string(600, 'b') + "tail") << f.page.size();
    } else {
      EXPECT_EQ(f.page, r.page);
    }
    if (r.name == "joined") {
      auto reqs = srv.requests();
      ASSERT_EQ(reqs.size(), 1u);
      const std::string& q = reqs[0];
      EXPECT_THAT(q, HasSubstr("\x0B\x07SCRIPT_NAME/status\x0F"));
      EXPECT_THAT(q, HasSubstr("\x0F\x07SCRIPT_FILENAME/status\x0B"));
      EXPECT_THAT(q, HasSubstr("\x0B\x0CREQUEST_URI/status?json"));
      EXPECT_THAT(q, HasSubstr("\x0C\x04QUERY_STRINGjson"));
    }
  }
}

TEST(FastCGI, ScriptPathsSendNothing) {
  testutil::scriptedServer srv([](const std::string&) { return std::string(); }, false);
  for (std::string path : {"/index.php", "/x/INFO.PHP?a=1", "/a.phar", "/../etc/passwd", "/status/.."}) {
    auto f = fetch(pageSource("fcgi", srv.port(), "phpfpm_status", path));
    EXPECT_EQ(f.reason, "answer") << path;
  }
  EXPECT_EQ(srv.connections(), 0);
}

TEST(StatusPages, HTTPAnswers) {
  struct row {
    std::string name, server, path, page, reason;
  };
  std::vector<row> rows = {
      {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage", "/s", "page", ""},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /login\r\nContent-Length: 0\r\n\r\n", "/s", "", "answer"},
      {"empty 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", "", ""},
      {"cut after some bytes", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", "/s", "some", ""},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "/s", "", "answer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::scriptedServer srv([&](const std::string&) { return r.server; });
    auto s = pageSource("http", srv.port(), "nginx_status", r.path);
    s.sni = "status.local";
    auto f = fetch(s);
    EXPECT_EQ(f.reason, r.reason);
    EXPECT_EQ(f.page, r.page);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_THAT(reqs[0], HasSubstr("GET " + (r.path.empty() ? std::string("/") : r.path) + " HTTP/1.1\r\n"));
    EXPECT_THAT(reqs[0], HasSubstr("Host: status.local\r\n"));
    EXPECT_THAT(reqs[0], HasSubstr("User-Agent: kyv-halvarine-agent\r\n"));
  }
}

TEST(StatusPages, RefusalsBeforeAnyConnection) {
  testutil::scriptedServer srv([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); });
  auto foreign = pageSource("http", srv.port(), "nginx_status", "/s");
  foreign.address = "192.0.2.7";
  EXPECT_EQ(fetch(foreign).reason, "address");
  for (std::string path : {"@10.0.0.5/x", "status", "/a@b"}) {
    EXPECT_EQ(fetch(pageSource("http", srv.port(), "nginx_status", path)).reason, "answer") << path;
  }
  EXPECT_EQ(fetch(pageSource("gopher", srv.port(), "nginx_status")).reason, "answer");
  EXPECT_EQ(srv.connections(), 0);
  int closed = testutil::freePort();
  EXPECT_EQ(fetch(pageSource("http", closed, "nginx_status")).reason, "refused");
  EXPECT_EQ(fetch(pageSource("fcgi", closed, "phpfpm_status")).reason, "refused");
}

TEST(StatusPages, Why) {
  auto ctx = base::context::background();
  EXPECT_EQ(sampleWhy(ctx, base::Error::sys(EACCES, "denied")), "permission");
  EXPECT_EQ(sampleWhy(ctx, base::Error::sys(EPERM, "not permitted")), "permission");
  EXPECT_EQ(sampleWhy(ctx, base::Error::sys(ENOENT, "no such file")), "not_found");
  EXPECT_EQ(sampleWhy(ctx, base::Error::sys(10061, "refused")), "refused");
  EXPECT_EQ(sampleWhy(ctx, base::Error::sys(ECONNREFUSED, "refused")), "refused");
  EXPECT_EQ(sampleWhy(ctx, base::Error::sys(ETIMEDOUT, "i/o timeout")), "timeout");
  EXPECT_EQ(sampleWhy(ctx, base::errDeadlineExceeded()), "timeout");
  EXPECT_EQ(sampleWhy(ctx, base::Error("tls: bad record")), "answer");
}

// The real servers' own pages, read over each way a reader may be read.
class RealStatusPagesTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir dir_{"status-pages"};
};

TEST_F(RealStatusPagesTest, NginxAndApache) {
  int port = testutil::freePort();
  auto nginx = testutil::startNginx(dir_,
                                    "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                                        ";\n    location /nginx_status { stub_status; }\n  }",
                                    port);
  ASSERT_TRUE(nginx);
  auto f = fetch(pageSource("http", port, "nginx_status", "/nginx_status"));
  ASSERT_EQ(f.reason, "");
  auto figs = parseNginxStatus(f.page);
  EXPECT_GE(figs["connections_active"], 1);
  EXPECT_GE(figs["requests_total"], 1);
  EXPECT_EQ(figs.size(), 7u) << f.page;

  halvarine::testutil::tempDir adir{"status-apache"};
  int aport = testutil::freePort();
  auto apache = testutil::startApache(adir, aport);
  ASSERT_TRUE(apache) << adir.read("logs/error.log");
  auto a = fetch(pageSource("http", aport, "apache_status", "/server-status?auto"));
  ASSERT_EQ(a.reason, "");
  auto af = parseApacheStatus(a.page);
  EXPECT_GE(af["workers_busy"], 1) << a.page;
  EXPECT_TRUE(af.contains("workers_open"));
  EXPECT_TRUE(af.contains("requests_total"));
  EXPECT_TRUE(af.contains("connections_active"));
}

TEST_F(RealStatusPagesTest, HAProxyOverHTTPAndSocket) {
  int port = testutil::freePort();
  auto ha = testutil::startHAProxy(dir_, port);
  ASSERT_TRUE(ha);
  auto h = fetch(pageSource("http", port, "haproxy_stats", "/stats;csv"));
  ASSERT_EQ(h.reason, "");
  auto hf = parseHAProxyStats(h.page);
  EXPECT_GE(hf["connections_active"], 1) << h.page;
  EXPECT_EQ(hf["servers_up"] + hf["servers_down"], 1);

  platform::volumes().setVolume('S', dir_.str());
  auto sock = pageSource("unix", 0, "haproxy_stats");
  sock.socket = "S:\\haproxy.sock";
  auto u = fetch(sock);
  ASSERT_EQ(u.reason, "");
  EXPECT_TRUE(u.page.starts_with("# pxname,svname,"));
  EXPECT_TRUE(parseHAProxyStats(u.page).contains("connections_active"));
  sock.socket = "S:\\missing.sock";
  EXPECT_EQ(fetch(sock).reason, "not_found");
  platform::volumes().reset();
}

TEST_F(RealStatusPagesTest, PHPFPMOverFastCGIBesideCgiFcgi) {
  int port = testutil::freePort();
  auto fpm = testutil::startPHPFPM(dir_, port);
  ASSERT_TRUE(fpm) << dir_.read("fpm.log");
  auto f = fetch(pageSource("fcgi", port, "phpfpm_status", "/status"));
  ASSERT_EQ(f.reason, "");
  auto ours = parsePHPFPMStatus(f.page);
  // The oracle: cgi-fcgi asking the same pool for the same page.
  std::string cmd =
      "SCRIPT_NAME=/status SCRIPT_FILENAME=/status REQUEST_METHOD=GET QUERY_STRING= "
      "/usr/bin/cgi-fcgi -bind -connect 127.0.0.1:" +
      std::to_string(port);
  std::string oracle;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) oracle.append(buf, n);
    ::pclose(p);
  }
  auto theirs = parsePHPFPMStatus(fcgiAnswer(oracle).page);
  ASSERT_FALSE(theirs.empty()) << oracle;
  // The same figures; the workers move while the pool starts its children, the accepted count by
  // the one request between the two reads.
  ASSERT_EQ(ours.size(), theirs.size());
  for (const auto& [k, v] : ours) EXPECT_TRUE(theirs.contains(k)) << k;
  EXPECT_EQ(ours.at("queue_limit"), theirs.at("queue_limit"));
  EXPECT_EQ(theirs.at("requests_total"), ours.at("requests_total") + 1);
}

class SampleSourceRunTest : public ::testing::Test {
 protected:
  const observationV2& run(const planSource& s) {
    planItem it;
    it.id = "fpm";
    it.kind = "local_probe";
    it.instance_key = "pool-a";
    it.source = s;
    runSampleSource(host_, base::context::background(), it);
    EXPECT_FALSE(host_.emitted.empty());
    return host_.emitted.back();
  }
  testutil::fakeFileHost host_;
};

TEST_F(SampleSourceRunTest, Outcomes) {
  auto saved = fetchSample();
  struct row {
    sampleFetch f;
    std::string status, reason, error;
    bool reachable;
  };
  std::vector<row> rows = {
      {{"pool: www\nactive processes: 1\nidle processes: 2\n", ""}, "ok", "", "", true},
      {{"hello", ""}, "error", "source_unreadable", "the answer is not a phpfpm_status page", true},
      {{"", "address"},
       "unsupported",
       "permission_boundary",
       "the address is not one of this server's own addresses",
       false},
      {{"", "refused"}, "ok", "", "", false},
      {{"", "timeout"}, "ok", "", "", false},
      {{"", "permission"},
       "error",
       "os_permission_missing",
       "the agent's account may not connect to 127.0.0.1:9000",
       false},
      {{"", "answer"}, "error", "source_unreadable", "the source answered, but not with a page", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.f.reason + r.f.page);
    fetchSample() = [&](const base::context& ctx, const samplePageClient&, const planSource&) {
      EXPECT_TRUE(ctx.deadline().has_value());
      return r.f;
    };
    const auto& o = run(pageSource("fcgi", 9000, "phpfpm_status", "/status"));
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(o.reasonCode, r.reason);
    const auto& d = o.data->as_object();
    EXPECT_EQ(d.at("reachable"), r.reachable);
    EXPECT_EQ(d.at("address"), "127.0.0.1:9000");
    EXPECT_EQ(d.at("sample"), "phpfpm_status");
    if (r.error.empty()) {
      EXPECT_TRUE(o.errors.empty());
    } else {
      ASSERT_EQ(o.errors.size(), 1u);
      EXPECT_EQ(o.errors[0], r.error);
    }
    if (r.status == "ok" && r.reachable) {
      EXPECT_EQ(bj::serialize(d.at("series")), R"(["workers_busy","workers_idle"])");
    }
    if (r.f.reason == "refused") {
      EXPECT_EQ(d.at("unreachable_reason"), "refused");
    }
    ASSERT_TRUE(o.subject.has_value());
  }
  fetchSample() = saved;
}

}  // namespace
}  // namespace halvarine::agent
