#include "internal/agent/probes/samplesource.h"

#include <cerrno>

#include <boost/beast/http/field.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/agent/probes/localprobe.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

constexpr size_t kPageMax = 262'144;
constexpr size_t kFcgiOutputMax = 65'536;
constexpr int kFcgiRecordsMax = 256;
constexpr std::string_view kUserAgent = "kyv-halvarine-agent";
constexpr std::string_view kForeignAddress = "the address is not one of this server's own addresses";

constexpr uint8_t kBeginRequest = 1, kEndRequest = 3, kParams = 4, kStdin = 5, kStdout = 6;

void fcgiLength(std::string& buf, size_t n) {
  if (n < 128) {
    buf.push_back(char(n));
    return;
  }
  buf.push_back(char(((n >> 24) & 0x7F) | 0x80));
  buf.push_back(char((n >> 16) & 0xFF));
  buf.push_back(char((n >> 8) & 0xFF));
  buf.push_back(char(n & 0xFF));
}

void fcgiPair(std::string& buf, std::string_view name, std::string_view value) {
  fcgiLength(buf, name.size());
  fcgiLength(buf, value.size());
  buf.append(name);
  buf.append(value);
}

// Reads exactly n bytes; the end of stream before them is errEndOfStream.
base::Status readFull(const base::context& ctx, localConn& c, char* p, size_t n, ioClock::time_point deadline) {
  while (n > 0) {
    auto r = c.readSome(ctx, p, n, deadline);
    if (!r) return base::fail(r.error());
    if (*r == 0) return base::fail(base::Error("EOF", errEndOfStream()));
    p += *r;
    n -= *r;
  }
  return {};
}

base::Status discard(const base::context& ctx, localConn& c, size_t n, ioClock::time_point deadline) {
  char buf[4096];
  while (n > 0) {
    size_t k = std::min(n, sizeof buf);
    if (auto st = readFull(ctx, c, buf, k, deadline); !st) return st;
    n -= k;
  }
  return {};
}

// A status-page path refused before anything is sent: one that does not begin with "/" or holds
// an "@" (which would turn the built URL's authority into another host).
bool badPagePath(std::string_view path) { return !path.starts_with("/") || path.find('@') != std::string_view::npos; }

// A FastCGI script part that would make PHP-FPM run a script rather than answer its status.
bool scriptPath(std::string_view script) {
  if (script.find("..") != std::string_view::npos) return true;
  std::string low = base::toLower(script);
  return low.ends_with(".php") || low.ends_with(".phar");
}

sampleFetch why(const base::context& ctx, const base::Error& e) { return {"", sampleWhy(ctx, e)}; }

}  // namespace

const samplePageClient& pageClient() {
  static const samplePageClient c;
  return c;
}

void fcgiRecord(std::string& buf, uint8_t type, std::string_view content) {
  buf.push_back(1);
  buf.push_back(char(type));
  buf.push_back(0);
  buf.push_back(1);
  buf.push_back(char((content.size() >> 8) & 0xFF));
  buf.push_back(char(content.size() & 0xFF));
  buf.push_back(0);
  buf.push_back(0);
  buf.append(content);
}

std::string sampleWhy(const base::context& ctx, const base::Error& err) {
  int n = err.errnum();
  if (n == EACCES || n == EPERM) return "permission";
  if (n == ENOENT) return "not_found";
  if (n == ECONNREFUSED || n == 10061) return "refused";
  if (err.is(base::errDeadlineExceeded()) || n == ETIMEDOUT ||
      (ctx.done() && ctx.err() && ctx.err()->is(base::errDeadlineExceeded()))) {
    return "timeout";
  }
  return "answer";
}

sampleFetch sampleHTTP(const base::context& ctx, const samplePageClient& client, const std::string& url,
                       const std::string& host) {
  size_t colon = url.find("://");
  if (colon == std::string::npos) return {"", "answer"};
  std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 3);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if ((scheme != "http" && scheme != "https") || authority.empty() || authority.find('@') != std::string::npos) {
    return {"", "answer"};
  }
  auto conn = dialTCP(ctx, client.connect, authority);
  if (!conn) return why(ctx, conn.error());
  auto deadline = stepDeadline(ctx, client.step);
  if (scheme == "https") {
    bool requested = false;
    // The URL's host is an IP literal: no server name is sent.
    if (auto st = tlsHandshake(ctx, **conn, 0, 0, "", deadline, &requested); !st) return why(ctx, st.error());
  }
  httpRequest req;
  req.target = target;
  req.host = host.empty() ? authority : host;
  req.userAgent = std::string(kUserAgent);
  req.headerDeadline = deadline;
  req.allDeadline = deadline;
  req.headerMax = client.headerMax;
  req.bodyMost = kPageMax;
  req.wantBody = [](int status) { return status == 200; };
  httpExchange x = httpDo(ctx, **conn, req);
  if (!x.status) return why(ctx, x.err ? *x.err : base::Error("no answer"));
  if (*x.status != 200) return {"", "answer"};
  if (x.err && x.body.empty()) return why(ctx, *x.err);
  return {std::move(x.body), ""};
}

sampleFetch fcgiAnswer(std::string_view out) {
  size_t end = out.find("\r\n\r\n");
  if (end == std::string_view::npos) return {"", "answer"};
  std::string_view head = out.substr(0, end);
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t nl = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() >= 7 && base::toLower(line.substr(0, 7)) == "status:") {
      if (!base::trimSpace(line.substr(7)).starts_with("200")) return {"", "answer"};
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 2;
  }
  return {std::string(out.substr(end + 4)), ""};
}

sampleFetch fcgiGet(const base::context& ctx, localConn& conn, const std::string& path, ioClock::time_point deadline) {
  size_t q = path.find('?');
  std::string script = path.substr(0, q);
  std::string query = q == std::string::npos ? "" : path.substr(q + 1);
  std::string params;
  fcgiPair(params, "SCRIPT_NAME", script);
  fcgiPair(params, "SCRIPT_FILENAME", script);
  fcgiPair(params, "REQUEST_URI", path);
  fcgiPair(params, "QUERY_STRING", query);
  fcgiPair(params, "REQUEST_METHOD", "GET");
  fcgiPair(params, "SERVER_PROTOCOL", "HTTP/1.1");
  fcgiPair(params, "GATEWAY_INTERFACE", "CGI/1.1");
  fcgiPair(params, "REMOTE_ADDR", "127.0.0.1");
  fcgiPair(params, "SERVER_NAME", "localhost");
  if (params.size() > 0xFFFF) return {"", "answer"};
  std::string req;
  fcgiRecord(req, kBeginRequest, std::string_view("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  fcgiRecord(req, kParams, params);
  fcgiRecord(req, kParams, "");
  fcgiRecord(req, kStdin, "");
  if (auto st = conn.writeAll(ctx, req, deadline); !st) return why(ctx, st.error());
  std::string out;
  for (int i = 0; i < kFcgiRecordsMax; ++i) {
    unsigned char h[8];
    if (auto st = readFull(ctx, conn, reinterpret_cast<char*>(h), 8, deadline); !st) {
      if (!out.empty() && st.error().is(errEndOfStream())) break;
      return why(ctx, st.error());
    }
    if (h[0] != 1) return {"", "answer"};
    size_t len = (size_t(h[4]) << 8) | h[5];
    size_t pad = h[6];
    if (h[1] == kStdout && out.size() + len <= kFcgiOutputMax) {
      size_t at = out.size();
      out.resize(at + len);
      if (auto st = readFull(ctx, conn, out.data() + at, len, deadline); !st) return why(ctx, st.error());
    } else if (auto st = discard(ctx, conn, len, deadline); !st) {
      return why(ctx, st.error());
    }
    if (auto st = discard(ctx, conn, pad, deadline); !st) return why(ctx, st.error());
    if (h[1] == kEndRequest) break;
  }
  return fcgiAnswer(out);
}

sampleFetch defaultFetchSample(const base::context& ctx, const samplePageClient& client, const planSource& s) {
  if (!s.address.empty() && !ownAddress(s.address)) return {"", "address"};
  std::string endpoint = endpointText(s.address.empty() ? "127.0.0.1" : s.address, int(s.port));
  std::string path = s.http_path.empty() ? "/" : s.http_path;
  if (badPagePath(path)) return {"", "answer"};
  if (s.protocol == "http" || s.protocol == "https")
    return sampleHTTP(ctx, client, s.protocol + "://" + endpoint + path, s.sni);
  if (s.protocol != "fcgi" && s.protocol != "unix") return {"", "answer"};
  if (s.protocol == "fcgi" && scriptPath(path.substr(0, path.find('?')))) return {"", "answer"};
  base::Result<localConnPtr> conn = base::fail("no connection");
  if (s.socket.empty()) {
    conn = dialTCP(ctx, client.connect, endpoint);
  } else if (auto host = platform::volumes().toHost(s.socket)) {
    conn = dialUnix(ctx, client.connect, *host);
  } else {
    return why(ctx, host.error());
  }
  if (!conn) return why(ctx, conn.error());
  auto deadline = stepDeadline(ctx, client.step);
  if (s.protocol == "fcgi") return fcgiGet(ctx, **conn, path, deadline);
  if (auto st = (*conn)->writeAll(ctx, "show stat\n", deadline); !st) return why(ctx, st.error());
  std::string page;
  std::optional<base::Error> readErr;
  char buf[16384];
  while (page.size() < kPageMax) {
    auto r = (*conn)->readSome(ctx, buf, std::min(sizeof buf, kPageMax - page.size()), deadline);
    if (!r) {
      readErr = r.error();
      break;
    }
    if (*r == 0) break;
    page.append(buf, *r);
  }
  if (!page.empty()) return {std::move(page), ""};
  if (readErr) return why(ctx, *readErr);
  return {"", "answer"};
}

fetchFn& fetchSample() {
  static fetchFn fn = defaultFetchSample;
  return fn;
}

void runSampleSource(fileHost& host, const base::context& ctx, const planItem& item) {
  planSource s = item.source ? *item.source : planSource{};
  std::string endpoint =
      !s.socket.empty() ? s.socket : endpointText(s.address.empty() ? "127.0.0.1" : s.address, int(s.port));
  bj::object subject;
  if (!item.instance_key.empty()) subject["instance_key"] = item.instance_key;
  const bj::object* subj = subject.empty() ? nullptr : &subject;
  bj::object data{{"address", endpoint}, {"protocol", s.protocol}, {"sample", s.sample}, {"reachable", false}};
  auto [one, cancel] = base::context::withTimeout(ctx, std::chrono::seconds(1));
  sampleFetch f = fetchSample()(one, pageClient(), s);
  cancel();
  if (f.reason.empty()) {
    data["reachable"] = true;
    auto r = sampleReaders().find(s.sample);
    sampleFigures figs = r != sampleReaders().end() && r->second.parse ? r->second.parse(f.page) : sampleFigures{};
    if (!figs.empty()) {
      bj::array series;
      for (const auto& kv : figs) series.emplace_back(kv.first);
      data["series"] = std::move(series);
      (void)emitItemObs(host, item, "ok", "", subj, std::move(data));
    } else {
      data["error"] = "the answer is not a " + s.sample + " page";
      (void)emitItemObs(host, item, "error", "source_unreadable", subj, std::move(data));
    }
  } else if (f.reason == "address") {
    data["error"] = std::string(kForeignAddress);
    (void)emitItemObs(host, item, "unsupported", "permission_boundary", subj, std::move(data));
  } else if (f.reason == "refused" || f.reason == "timeout" || f.reason == "not_found") {
    data["unreachable_reason"] = f.reason;
    (void)emitItemObs(host, item, "ok", "", subj, std::move(data));
  } else if (f.reason == "permission") {
    data["error"] = "the agent's account may not connect to " + endpoint;
    (void)emitItemObs(host, item, "error", "os_permission_missing", subj, std::move(data));
  } else {
    data["reachable"] = true;
    data["error"] = "the source answered, but not with a page";
    (void)emitItemObs(host, item, "error", "source_unreadable", subj, std::move(data));
  }
}

}  // namespace halvarine::agent
