#include "internal/agent/core/diagnose.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>

#include "internal/agent/core/flagset.h"
#include "internal/agent/core/cmdline.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/connbook.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/core/conntest.h"
#include "internal/base/text.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/winhttp.h"

namespace halvarine::agent {

namespace {

using base::fail;
namespace fs = std::filesystem;

constexpr size_t kMaxLogLine = 600;
constexpr size_t kShownLines = 40;

// Blank, tab, line feed, form feed, carriage return.
#define WS "[ \\t\\n\\f\\r]"
#define SEP "[\"']?" WS "*[=:]" WS "*[\"']?"
#define VALUE "[^ \\t\\n\\f\\r\"',;&]+"

struct scrubRules {
  RE2 link{"kyvorb://[^ \\t\\n\\f\\r\"']+"};
  // A credential after an authentication scheme, as Authorization headers and logs write it.
  RE2 scheme{"(?i)(^|[^A-Za-z0-9_])((?:bearer|basic)[ \\t]+)([A-Za-z0-9._~+/=-]+)"};
  // user or user:password before the host of a URL.
  RE2 userinfo{"([A-Za-z][A-Za-z0-9+.-]*://)[^ \\t\\n\\f\\r\"'/@]+@"};
  RE2 named{"(?i)(^|[^A-Za-z0-9_])((?:token|code|secret|password|authorization)" SEP ")(" VALUE ")"};
  RE2 suffixed{"(?i)([A-Za-z0-9_]*_(?:token|secret|password)" SEP ")(" VALUE ")"};
};

const scrubRules& rules() {
  static const scrubRules r;
  return r;
}

std::string localStamp(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct report {
  std::string text;
  void line(std::string_view l) {
    text += l;
    text += '\n';
  }
  void section(std::string_view title) { text += fmt::format("\n== {} ==\n", title); }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

struct hostAddress {
  std::string text;
  boost::asio::ip::address ip;
  bool shown;
};

std::optional<std::vector<hostAddress>> interfaceAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<hostAddress> out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    boost::asio::ip::address ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      ip = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16, b.begin());
      ip = boost::asio::ip::address_v6(b);
    } else {
      continue;
    }
    bool linkLocal = ip.is_v4() ? (ip.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u : ip.to_v6().is_link_local();
    out.push_back({ip.to_string(), ip, !ip.is_loopback() && !linkLocal});
  }
  ::freeifaddrs(list);
  return out;
}

void settingLine(report& r, std::string_view name, const std::string& value) {
  r.line(fmt::format("  {:<16} {}", std::string(name) + " =", value));
}

}  // namespace

std::string zoneOffsetText(long off) {
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  return fmt::format("{}{}:{:02d}", sign, a / 3600, (a % 3600) / 60);
}

std::string scrub(std::string_view text, const std::vector<std::string>& hidden) {
  std::string s(text);
  for (const auto& h : hidden) {
    std::string_view t = base::trimSpace(h);
    if (t.size() <= 3) continue;
    for (size_t at = s.find(t); at != std::string::npos; at = s.find(t, at + 8)) s.replace(at, t.size(), "(hidden)");
  }
  const auto& r = rules();
  RE2::GlobalReplace(&s, r.link, "kyvorb://(hidden)");
  RE2::GlobalReplace(&s, r.userinfo, "\\1(hidden)@");
  RE2::GlobalReplace(&s, r.scheme, "\\1\\2(hidden)");
  RE2::GlobalReplace(&s, r.named, "\\1\\2(hidden)");
  RE2::GlobalReplace(&s, r.suffixed, "\\1(hidden)");
  return s;
}

base::Result<std::vector<std::string>> tailLines(const std::string& path, size_t mostLines, int64_t mostBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(base::Error::path("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(base::Error::path("stat", path, e));
  }
  int64_t from = std::max<int64_t>(0, st.st_size - mostBytes);
  std::string data;
  char buf[65536];
  off_t at = from;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(base::Error::path("read", path, e));
    }
    if (n == 0 || static_cast<int64_t>(data.size()) >= mostBytes) break;
    data.append(buf, static_cast<size_t>(n));
    at += n;
  }
  ::close(fd);
  if (static_cast<int64_t>(data.size()) > mostBytes) data.resize(static_cast<size_t>(mostBytes));
  while (!data.empty() && (data.back() == '\r' || data.back() == '\n')) data.pop_back();
  std::vector<std::string> lines;
  size_t i = 0;
  for (;;) {
    size_t j = data.find('\n', i);
    if (j == std::string::npos) {
      lines.push_back(data.substr(i));
      break;
    }
    lines.push_back(data.substr(i, j - i));
    i = j + 1;
  }
  if (from > 0 && lines.size() > 1) lines.erase(lines.begin());
  if (lines.size() > mostLines) lines.erase(lines.begin(), lines.end() - static_cast<long>(mostLines));
  return lines;
}

dirCount dirSize(const std::string& dir) {
  dirCount c;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    auto size = it->is_regular_file(e2) ? it->file_size(e2) : 0;
    if (e2) continue;
    ++c.files;
    c.bytes += static_cast<int64_t>(size);
  }
  return c;
}

std::optional<diskSpace> diskFree(const std::string& path) {
  struct statvfs s {};
  if (path.empty() || ::statvfs(hostPath(path).c_str(), &s) != 0) return std::nullopt;
  return diskSpace{uint64_t(s.f_bavail) * s.f_frsize, uint64_t(s.f_blocks) * s.f_frsize};
}

std::string diagnosticReport(const base::context& ctx, const std::string& dataDir, const std::string& version,
                             const std::optional<Status>& record, const std::optional<base::Error>& statusErr,
                             bool commandMode) {
  report r;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  r.line("KYV Halvarine Server Agent - diagnostic report");
  r.line(fmt::format("agent version:    {}", version));
  r.line(fmt::format("server:           {} ({}/{})", host, "windows", "amd64"));
  std::time_t now = std::time(nullptr);
  std::tm lt{}, ut{};
  localtime_r(&now, &lt);
  gmtime_r(&now, &ut);
  r.line(fmt::format("time here:        {} (zone {}, UTC{})", localStamp(lt), lt.tm_zone ? lt.tm_zone : "",
                     zoneOffsetText(lt.tm_gmtoff)));
  r.line(fmt::format("the same in UTC:  {}", localStamp(ut)));

  // Settings file.
  r.section("Settings file");
  std::string confPath = configPath(dataDir);
  r.line(fmt::format("file:             {}", confPath));
  std::vector<std::string> hidden;
  if (auto raw = readRegular(hostPath(confPath), 1 << 20)) {
    size_t i = 0;
    while (i <= raw->size()) {
      size_t j = raw->find('\n', i);
      if (j == std::string::npos) j = raw->size();
      auto cl = confLine(std::string_view(*raw).substr(i, j - i));
      if (cl.setting && (base::asciiEqualFold(cl.key, "token") || base::asciiEqualFold(cl.key, "enroll")) &&
          !cl.value.empty())
        hidden.push_back(cl.value);
      i = j + 1;
    }
  }
  Config cfg;
  auto loaded = Load(dataDir);
  if (!loaded) {
    r.line(fmt::format("PROBLEM:          {}", loaded.error().text()));
  } else {
    cfg = *loaded;
    struct stat st {};
    if (::stat(hostPath(confPath).c_str(), &st) != 0 && errno == ENOENT)
      r.line("the file does not exist: no KYV server is set, the agent waits and sends nothing");
    if (!cfg.Server.empty()) settingLine(r, "server", cfg.Server);
    if (cfg.Port != 0) settingLine(r, "port", std::to_string(cfg.Port));
    if (!cfg.Fingerprint.empty()) settingLine(r, "fingerprint", cfg.Fingerprint);
    if (!cfg.Token.empty()) r.line(fmt::format("  {:<16} is set (not shown)", "token"));
    if (!cfg.Enroll.empty()) r.line(fmt::format("  {:<16} is set (not shown)", "enroll"));
    if (cfg.Proxy) settingLine(r, "proxy", cfg.Proxy->empty() ? "none" : *cfg.Proxy);
    if (!cfg.SourceIP.empty()) settingLine(r, "source_ip", cfg.SourceIP);
    if (!cfg.Channel.empty()) settingLine(r, "channel", cfg.Channel);
    if (!cfg.Tags.empty()) settingLine(r, "tags", joined(cfg.Tags));
    if (!cfg.ProfileKeys.empty()) settingLine(r, "profile_keys", joined(cfg.ProfileKeys));
    if (cfg.Dev) settingLine(r, "dev", "true");
    if (cfg.Server.empty() && cfg.Enroll.empty()) r.line("no KYV server is set in the file");
  }
  std::string origin = cfg.ServerOrigin();

  // Agent service.
  r.section("Agent service");
  if (!record) {
    r.line(fmt::format("the service does not answer: {}", statusErr ? statusErr->text() : std::string("no record")));
    r.line("(it is not running, or this command was not started as an administrator / with sudo)");
  } else {
    const Status& s = *record;
    r.line(fmt::format("state:            {}", s.phase));
    if (!s.why.empty()) r.line(fmt::format("why:              {}", s.why));
    if (!s.config_problem.empty()) r.line(fmt::format("settings problem: {}", s.config_problem));
    if (!s.notice.empty()) r.line(fmt::format("notice:           {}", s.notice));
    r.line(fmt::format("talking to:       {}", orDash(s.server)));
    r.line(fmt::format("channel:          {}", orDash(s.channel)));
    r.line(fmt::format("connected since:  {}", orDash(s.connected_since)));
    r.line(fmt::format("last data sent:   {}", orDash(s.last_sent)));
    r.line(fmt::format("device / tenant:  {} / {}", orDash(s.device_id), orDash(s.tenant_id)));
    r.line(fmt::format("collection list:  version {}", s.profile_version));
    r.line(fmt::format("queued locally:   {} KB in {} segment(s)", s.spool_bytes / 1024, s.spool_segments));
    r.line(fmt::format("proxy in use:     {}", s.proxy));
    r.line(fmt::format("source address:   {}", orDash(s.source_ip)));
    if (s.clock_known)
      r.line(fmt::format("clock difference: {}", skewWords(s.clock_skew_s)));
    else
      r.line("clock difference: not measured (no answer from the KYV centre since the agent started)");
    r.line(fmt::format("osquery:          {} running={} {}", orDash(s.osquery_version),
                       s.osquery_running ? "true" : "false", s.osquery_warning));
    r.line(fmt::format("uptime:           {}", base::adminDuration(std::chrono::seconds(s.uptime_s))));
    if (!s.last_error.empty()) r.line(fmt::format("last error:       {}", s.last_error));
    if (origin.empty()) origin = s.server;
  }

  // Connection test.
  r.section("Connection test (made now by this command)");
  if (origin.empty()) {
    r.line("skipped: no KYV server is known");
  } else {
    if (commandMode) {
      installSystemProxyReader();
      httpx::SetProxy(httpx::ResolveProxy(cfg.Proxy, httpx::processEnv, httpx::SystemProxy));
      std::optional<boost::asio::ip::address> ip;
      if (!cfg.SourceIP.empty()) {
        boost::system::error_code ec;
        auto a = boost::asio::ip::make_address(cfg.SourceIP, ec);
        if (!ec) ip = a;
      }
      httpx::SetSourceIP(ip);
    }
    connectionTest(
        ctx, [&](std::string_view l) { r.line(l); }, origin, cfg.Fingerprint,
        [](const base::Error& e) { return explainConnErr(std::optional<base::Error>(e)); });
  }

  // This server.
  r.section("This server");
  if (auto addrs = interfaceAddresses()) {
    std::vector<std::string> shown;
    for (const auto& a : *addrs)
      if (a.shown) shown.push_back(a.text);
    r.line(fmt::format("addresses:        {}", joined(shown)));
    if (!cfg.SourceIP.empty()) {
      boost::system::error_code ec;
      auto want = boost::asio::ip::make_address(cfg.SourceIP, ec);
      bool found = false;
      for (const auto& a : *addrs) found = found || (!ec && a.ip == want);
      if (!found) r.line(fmt::format("PROBLEM:          source_ip {} is not one of them", cfg.SourceIP));
    }
  }
  r.line(fmt::format("data directory:   {}", dataDir));
  if (auto d = diskFree(dataDir)) {
    r.line(fmt::format("disk there:       {} MB free of {} MB", d->freeToCaller / 1048576, d->total / 1048576));
    if (d->freeToCaller < 524'288'000ull)
      r.line("PROBLEM:          less than 500 MB free: the local queue may not be able to grow");
  }
  if (auto q = dirSize(hostPath(dataFile(dataDir, "spool"))); q.files > 0)
    r.line(fmt::format("queue on disk:    {} file(s), {} KB", q.files, q.bytes / 1024));

  // End of the agent log.
  r.section("End of the agent log");
  std::string logPath = dataFile(dataFile(dataDir, "logs"), "agent.log");
  auto lines = tailLines(hostPath(logPath), 4000, 1048576);
  if (!lines) {
    r.line(fmt::format("{} cannot be read: {}", logPath, lines.error().text()));
  } else {
    r.line(logPath);
    auto shownLine = [&](std::string l) {
      while (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.size() > kMaxLogLine) l = l.substr(0, kMaxLogLine) + " \u2026";
      r.line("  " + l);
    };
    std::vector<const std::string*> picked;
    for (const auto& l : *lines)
      for (auto needle : {"level=WARN", "level=ERROR", "agent.conf", "msg=channel", "websocket connected"})
        if (l.find(needle) != std::string::npos) {
          picked.push_back(&l);
          break;
        }
    size_t np = std::min(picked.size(), kShownLines);
    r.line(fmt::format("-- warnings, errors and connection changes (last {}) --", np));
    for (size_t i = picked.size() - np; i < picked.size(); ++i) shownLine(*picked[i]);
    size_t nl = std::min(lines->size(), kShownLines);
    r.line(fmt::format("-- last {} lines --", nl));
    for (size_t i = lines->size() - nl; i < lines->size(); ++i) shownLine((*lines)[i]);
  }
  return scrub(r.text, hidden);
}

std::string Diagnose(const base::context& ctx, const std::string& dataDir, const std::string& version) {
  auto [sctx, cancel] = base::context::withTimeout(ctx, std::chrono::seconds(5));
  auto st = ReadStatus(sctx);
  cancel();
  if (!st) return diagnosticReport(ctx, dataDir, version, std::nullopt, st.error(), true);
  return diagnosticReport(ctx, dataDir, version, *st, std::nullopt, true);
}

namespace {

base::Status writeWhole(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::Error::path("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::ok();
}

base::Status writeTo(int fd, const std::string& path, const std::string& data) {
  auto st = writeWhole(fd, path, data);
  if (st && ::fchmod(fd, 0600) != 0) st = fail(base::Error::path("chmod", path, errno));
  if (::close(fd) != 0 && st) st = fail(base::Error::path("close", path, errno));
  return st;
}

}  // namespace

base::Result<std::string> writeReport(const std::string& text, const std::string& out, const std::string& defaultName,
                                      const std::string& tempDir) {
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 40);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string path = out.empty() ? defaultName : out;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  base::Status st = fd < 0 ? base::Status(fail(base::Error::path("open", path, errno))) : writeTo(fd, path, crlf);
  if (st) return path;
  if (!out.empty()) return std::unexpected(st.error());
  // The temporary folder is shared: a fresh file under a name nobody can guess, never a link.
  std::string stem = fs::path(defaultName).stem().string();
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char rnd[8];
    if (RAND_bytes(rnd, sizeof rnd) != 1) break;
    std::string tmp = tempDir + "/" + stem + "-" +
                      base::hexLower(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd)) + ".txt";
    int tfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (tfd < 0) {
      if (errno == EEXIST) continue;
      return fail(base::Error::path("open", tmp, errno));
    }
    auto ts = writeTo(tfd, tmp, crlf);
    if (!ts) {
      ::unlink(tmp.c_str());
      return std::unexpected(ts.error());
    }
    return tmp;
  }
  return std::unexpected(st.error());
}

int runDiagnose(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  std::string data, outPath;
  flagSet flags("diagnose", err);
  flags.text("data", &data, DefaultDataDir(), "data directory");
  flags.text("out", &outPath, "",
             "file to write the report to (default: halvarine-agent-diagnose-<time>.txt in the current folder)");
  if (flags.parse(args) != flagSet::parseOutcome::parsed) return 2;
  auto [ctx, cancel] = base::context::withTimeout(base::context::background(), std::chrono::seconds(90));
  std::string text = Diagnose(ctx, data, kAgentVersion);
  cancel();
  std::fputs(text.c_str(), out);
  std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  std::string name = fmt::format("halvarine-agent-diagnose-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.txt",
                                 lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  const char* tmpdir = std::getenv("TMPDIR");
  auto written = writeReport(text, outPath, name, tmpdir && *tmpdir ? tmpdir : "/tmp");
  if (!written) {
    std::fprintf(err, "\nthe report could not be written to a file: %s\n", written.error().text().c_str());
    return 1;
  }
  std::error_code ec;
  auto abs = fs::absolute(*written, ec);
  std::fprintf(out, "\nReport written to: %s\n", ec ? written->c_str() : abs.string().c_str());
  std::fprintf(out, "It holds no password, token or key. Send this file to KYV support.\n");
  return 0;
}

}  // namespace halvarine::agent
