/*
 * Runs osqueryd as a child process and serves it an extension over a local socket. Run loops over
 * runOnce, one pass of which is a lifetime: check the binary's digest, start the child, connect
 * the extension, serve its plugins until something ends, then tear down in a fixed order. The pid,
 * cancel function, configuration and digest state sit under mu_, while stderr marks and claims sit
 * under stderrMu_. A schedule change reaches osqueryd by cancelling the lifetime so that Run
 * starts another. Schedule entries the agent can run itself are withheld from osqueryd's
 * configuration and listed by snapshotEntries instead.
 */
#include "internal/agent/osquery/supervisor.h"

#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/base/text.h"
#include "internal/platform/pipe.h"

namespace halvarine::agent {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// The identity of every digest mismatch; the found digest is kept in digestBad_.
const base::Error& errDigestMismatch() {
  static const base::Error e("osqueryd digest mismatch");
  return e;
}

// A descriptor closed when it goes.
struct ownedFd {
  int fd = -1;
  explicit ownedFd(int f) : fd(f) {}
  ~ownedFd() {
    if (fd >= 0) ::close(fd);
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
};

// Hashes with pread at an offset of its own, so the descriptor's file position stays where it was
// and the caller can go on to execute the same descriptor. Returns lower-case hex.
base::Result<std::string> sha256Of(int fd) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    // An interrupted read moved nothing, so the same offset is read again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because freeing the digest context may overwrite it.
      int e = errno;
      EVP_MD_CTX_free(c);
      return base::fail(base::Error::sys(e, "read: " + base::errnoText(e)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(c, buf, static_cast<size_t>(n));
    at += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c, md, &len);
  EVP_MD_CTX_free(c);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Gives equal documents equal bytes, whatever order their members were inserted in, so
// configurations can be compared as strings. Arrays keep their order, since it carries meaning.
// For example {"b":1,"a":[3,2]} comes out as {"a":[3,2],"b":1}.
void writeSorted(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object: {
      const auto& o = v.get_object();
      std::vector<std::pair<std::string_view, const bj::value*>> members;
      members.reserve(o.size());
      // Only views and pointers are sorted; they stay valid because the object is not modified
      // during the walk.
      for (const auto& m : o) members.emplace_back(m.key(), &m.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        // The key goes through the serializer so that it is quoted and escaped.
        out += bj::serialize(bj::string_view(members[i].first.data(), members[i].first.size()));
        out += ':';
        writeSorted(out, *members[i].second);
      }
      out += '}';
      return;
    }
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeSorted(out, e);
      }
      out += ']';
      return;
    }
    case bj::kind::double_: {
      double d = v.get_double();
      // JSON has no spelling for infinity or NaN.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      char buf[64];
      // to_chars writes the shortest text that reads back to the same double, at most 24
      // characters, so 64 bytes are enough and the result needs no check.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      return;
    }
    default:
      out += bj::serialize(v);
  }
}

std::string first12(std::string_view s) { return std::string(s.substr(0, 12)); }

}  // namespace

std::string digestMismatchErr::text() const {
  return fmt::format("osqueryd digest mismatch: expected {}, found {}", want, got);
}

std::string sortedJSON(const bj::value& v) {
  std::string out;
  writeSorted(out, v);
  return out;
}

// Decides who runs a schedule entry: true means the agent, false means osqueryd. daemonConfig
// drops what snapshotEntries keeps, so both must use this one test or a query would run twice or
// not at all. {"query":"select 1","snapshot":true,"interval":60} is the agent's; with "platform"
// added, or with "snapshot" given as the string "true", it is osqueryd's.
bool agentRuns(const bj::object& entry) {
  const bj::value* snap = entry.if_contains("snapshot");
  if (!snap || !snap->is_bool() || !snap->get_bool()) return false;
  const bj::value* q = entry.if_contains("query");
  if (!q || !q->is_string() || base::trimSpace(std::string_view(q->get_string())).empty()) return false;
  for (const auto& m : entry) {
    std::string_view k = m.key();
    if (k != "query" && k != "value" && k != "interval" && k != "snapshot" && k != "description") return false;
  }
  return true;
}

// Accepts a number or a string that is a number to its last character: 60 and "60" both give 60 s,
// while "60s", an empty string, another type or a missing value gives the default.
base::duration entryInterval(const bj::value* interval) {
  double s = kOsqueryDefaultIntervalS;
  if (interval && interval->is_number()) {
    s = interval->to_number<double>();
  } else if (interval && interval->is_string()) {
    std::string t(interval->get_string());
    char* end = nullptr;
    errno = 0;
    double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    s = (t.empty() || end != t.c_str() + t.size()) ? kOsqueryDefaultIntervalS : d;
  }
  // Not positive, not finite, or past what 64-bit nanoseconds hold: the default.
  constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9;
  // Written as !(s > 0) so that NaN, which fails every comparison, is caught too. The upper bound,
  // about 9.22e9 s, keeps the cast to int64_t below defined.
  if (!(s > 0) || !std::isfinite(s) || s >= kMaxSeconds) s = kOsqueryDefaultIntervalS;
  auto ns = static_cast<int64_t>(s * 1e9);
  // A positive value under one nanosecond, such as 1e-10 s, truncates to 0 here and would
  // otherwise be a zero interval.
  if (ns <= 0) ns = static_cast<int64_t>(kOsqueryDefaultIntervalS * 1e9);
  return std::chrono::duration_cast<base::duration>(std::chrono::nanoseconds(ns));
}

Osquery::Osquery(base::logger& log, base::clockSource& clock) : log_(log) { seam.clock = &clock; }

// The threads are moved out under the lock and joined when the vector is destroyed, after the lock
// is released. Each one captured only shared pointers in runOnce, so it does not depend on that
// call's locals.
Osquery::~Osquery() {
  std::vector<std::jthread> left;
  {
    base::mutexLock g(leftMu_);
    left = std::move(left_);
  }
}

std::string Osquery::folder() const { return dataFile(DataDir, "osquery"); }

std::vector<std::string> Osquery::args() const {
  std::string dir = folder();
  return {"--extensions_socket=" + std::string(kOsqueryPipe),
          "--extensions_require=kyv",
          "--extensions_timeout=60",
          "--extensions_interval=3",
          "--config_plugin=kyv",
          "--logger_plugin=kyv",
          "--config_refresh=300",
          "--database_path=" + dataFile(dir, "osquery.db"),
          "--pidfile=" + dataFile(dir, "osqueryd.pid"),
          "--host_identifier=specified",
          "--specified_identifier=" + DeviceID,
          "--utc",
          "--disable_events=true",
          "--disable_caching=true",
          "--logger_min_status=1",
          "--disable_watchdog=true",
          "--force"};
}

// On success the caller owns the returned descriptor. Starting the child from this descriptor, not
// by path again, is what ties the program that runs to the bytes that were hashed, even if the
// file at the path is replaced in between.
base::Result<int> Osquery::checkBin() {
  // Case and surrounding blanks in the pinned digest do not matter, as the computed one is
  // lower-case hex.
  std::string want = base::asciiLower(base::trimSpace(Digest));
  int fd = ::open(hostPath(Bin).c_str(), O_RDONLY | O_CLOEXEC);
  // Saved at once, before later calls can change errno.
  int openErr = errno;
  if (want.empty()) {
    if (!unpinnedLogged_.exchange(true)) log_.info("osqueryd digest not pinned (development build)", {{"bin", Bin}});
    return fd;  // -1: the start reports the missing program
  }
  if (fd < 0) return base::fail(base::wrap("osqueryd digest", base::Error::path("open", Bin, openErr)));
  auto got = sha256Of(fd);
  if (!got) {
    ::close(fd);
    return base::fail(base::wrap("osqueryd digest", got.error()));
  }
  // Taken only after hashing, so that readers of the pid or configuration do not wait for the
  // whole binary to be read.
  base::mutexLock g(mu_);
  if (*got != want) {
    digestBad_ = digestMismatchErr{want, *got};
    ::close(fd);
    return base::fail(base::Error(digestBad_->text(), errDigestMismatch()));
  }
  // A matching file withdraws an earlier mismatch, which also ends the Warning and lets Version
  // try again.
  digestBad_.reset();
  return fd;
}

std::optional<bj::object> Osquery::Warning() {
  base::mutexLock g(mu_);
  if (!digestBad_) return std::nullopt;
  return bj::object{{"code", "osqueryd_digest_mismatch"},
                    {"expected", first12(digestBad_->want)},
                    {"found", first12(digestBad_->got)}};
}

// The answer is cached after the first run that yields one; failures give an empty string and are
// not cached. While a mismatch is recorded it returns empty without hashing again, and the next
// checkBin from runOnce settles whether that still holds.
std::string Osquery::Version() {
  {
    base::mutexLock g(mu_);
    if (!version_.empty()) return version_;
    if (digestBad_) return "";
  }
  auto fd = checkBin();
  if (!fd) return "";
  // Holds the descriptor open until the child has run, then closes it on every return path.
  ownedFd bin(*fd);
  auto cmd = newChild(base::context::background(*seam.clock), hostPath(Bin), {"--version"});
  cmd->execFd = bin.fd;
  std::string out;
  cmd->stdoutSink = [&out](std::string_view c) {
    // Output past 64 KiB is dropped but still consumed.
    if (out.size() < 65536) out.append(c.substr(0, 65536 - out.size()));
  };
  if (!cmd->run()) return "";
  // The last word of the output is the version.
  size_t end = out.find_last_not_of(" \t\r\n\f\v");
  if (end == std::string::npos) return "";
  // For "osqueryd version 1.2.3\n", end is the index of the "3" and start that of the last blank
  // before it, leaving "1.2.3". With a single word there is no such blank and the text is taken
  // from index 0.
  size_t start = out.find_last_of(" \t\r\n\f\v", end);
  std::string last =
      out.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
  base::mutexLock g(mu_);
  version_ = last;
  return last;
}

bool Osquery::Running() {
  base::mutexLock g(mu_);
  return pid_ != 0;
}

int Osquery::Pid() {
  base::mutexLock g(mu_);
  return pid_;
}

// Undoes what runOnce published after starting the child, and wakes Stop. It comes after the
// waiter is joined, so a zero pid_ means the process has been waited for.
void Osquery::clear() {
  {
    base::mutexLock g(mu_);
    pid_ = 0;
    cancel_ = nullptr;
  }
  cleared_.notify_all();
}

// Ends the current lifetime only; Run then begins the next one unless paused_ is set. The function
// is copied out so that mu_ is not held during the call, and is empty when nothing is running.
void Osquery::restart() {
  base::cancelFn c;
  {
    base::mutexLock g(mu_);
    c = cancel_;
  }
  if (c) c();
}

// Cancels the lifetime, then waits for clear() to zero pid_. It locks mu_ itself, so callers must
// have released it, as SetConfig and SetExtraSchedule do.
void Osquery::Stop() {
  restart();
  // About 10 s at most, whether the lifetime has ended or not.
  base::mutexLock lk(mu_);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (pid_ != 0 && std::chrono::steady_clock::now() < until) cleared_.wait_until(lk.native(), until);
}

// Picks warnings, errors and fatals out of osqueryd's stderr; info lines do not match and give
// nullopt. "E0102 03:04:05.678 1234 virtual_table.cpp:99] no such table" yields severity 2, tid
// "1234", file "virtual_table.cpp", line "99" and the rest as msg.
std::optional<glogMark> parseGlog(std::string_view line) {
  static const RE2 kGlog(R"(^([WEF])\d{4} \d{2}:\d{2}:\d{2}\.\d+\s+(\d+) ([^ :\]]+):(\d+)\] ?(.*)$)");
  std::string sev;
  glogMark m;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kGlog, &sev, &m.tid, &m.file, &m.line, &m.msg))
    return std::nullopt;
  m.severity = sev == "W" ? 1 : sev == "E" ? 2 : 3;
  return m;
}

// Chunks may break anywhere, so an unfinished line stays in stderrBuf_ for the next call. An
// unfinished piece longer than kOsqueryStderrLine is handled as a line, which bounds the buffer.
size_t osqStderr::Write(std::string_view chunk) {
  base::Time now = osq.now();
  base::mutexLock g(osq.stderrMu_);
  std::string& buf = osq.stderrBuf_;
  buf.append(chunk);
  size_t from = 0;
  for (;;) {
    size_t nl = buf.find('\n', from);
    std::string_view line;
    if (nl == std::string::npos) {
      if (buf.size() - from <= kOsqueryStderrLine) break;
      line = std::string_view(buf).substr(from);
      from = buf.size();
    } else {
      line = std::string_view(buf).substr(from, nl + 1 - from);
      from = nl + 1;
    }
    line = base::trimSpace(line);
    if (line.empty()) continue;
    osq.log_.debug("osqueryd", {{"line", std::string(line)}});
    if (auto m = parseGlog(line)) {
      m->at = now;
      osq.noteStderr(std::move(*m));
    }
  }
  // Done only after the loop, because the line views point into buf.
  buf.erase(0, from);
  // Swapping with a fresh string gives back the memory a burst had claimed, which clear() need not
  // do.
  if (buf.empty()) std::string().swap(buf);
  return chunk.size();
}

// Called with stderrMu_ held. Bounds the list by age first and then by count, dropping the oldest.
void Osquery::noteStderr(glogMark mark) {
  base::Time oldest = mark.at - kOsqueryMarkAge;
  std::erase_if(stderrSeen_, [&](const glogMark& m) { return m.at < oldest; });
  while (stderrSeen_.size() >= kOsqueryMarksKept) stderrSeen_.pop_front();
  stderrSeen_.push_back(std::move(mark));
}

// Opens a claim on the stderr marks of one query. Threads that logged while another claim was open
// are noted as foreign, since they are probably busy with that other query. If claim 1 opened at
// t=10 and thread 7 logged at t=12, claim 2 opened at t=15 looks back to 10 and will leave later
// marks of thread 7 alone.
stderrClaim Osquery::claimStart() {
  base::mutexLock g(stderrMu_);
  stderrClaim c;
  c.id = ++claimSeq_;
  c.start = now();
  base::Time window = c.start;
  // The look-back reaches to the earliest claim still open; with none open it is the present
  // moment.
  for (const auto& [id, start] : claiming_) window = std::min(window, start);
  for (const auto& m : stderrSeen_)
    if (m.owner == 0 && !m.tid.empty() && m.at >= window) c.foreign.insert(m.tid);
  claiming_[c.id] = c.start;
  return c;
}

// Waits a moment for stderr to catch up, closes the claim and takes the unowned marks written
// since its start by threads not foreign to it. Returns empty when there is nothing to report.
std::string Osquery::runError(const base::context& ctx, const stderrClaim& claim, bool rows) {
  (void)base::sleepCtx(ctx, kOsqueryClaimSettle);
  std::vector<glogMark> mine;
  {
    base::mutexLock g(stderrMu_);
    claiming_.erase(claim.id);
    for (auto& m : stderrSeen_)
      if (m.owner == 0 && m.at >= claim.start && !claim.foreign.contains(m.tid)) {
        // Ownership keeps a mark from being reported for two queries.
        m.owner = claim.id;
        mine.push_back(m);
      }
  }
  std::vector<std::string> texts;
  int worst = 0;
  for (const auto& m : mine) {
    // Written for every service whose description cannot be read: says nothing of the query.
    if (m.severity == 1 && m.file == "services.cpp" && m.msg.ends_with("failed to query service description")) continue;
    std::string t = m.file + ":" + m.line + ": " + m.msg;
    // Repeated messages are reported once, in order of first appearance.
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(std::move(t));
    worst = std::max(worst, m.severity);
  }
  // When the query gave rows, warnings alone (severity 1) are not treated as a failure; one error
  // or fatal makes all the collected texts count.
  if (texts.empty() || (rows && worst < 2)) return "";
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : "; ") + t;
  return boundText(joined, kOsqueryErrorText);
}

// Closes a claim without collecting marks. A claim left open would keep the look-back window of
// later ones reaching to its start.
void Osquery::claimEnd(const stderrClaim& claim) {
  base::mutexLock g(stderrMu_);
  claiming_.erase(claim.id);
}

osqext::plugins Osquery::pluginsOf() {
  osqext::plugins p;
  // Built on every request, so osqueryd gets the configuration as it stands then, without the
  // entries the agent runs.
  p.configs.push_back({std::string(kOsqueryExtension), [this] {
                         return std::map<std::string, std::string>{{"main", daemonConfigNow()}};
                       }});
  p.tables = Tables;
  p.loggers.push_back({std::string(kOsqueryExtension), [this](osqext::logKind k, std::string_view text) {
                         if (!Emit) return;
                         std::string_view t = base::trimSpace(text);
                         switch (k) {
                           case osqext::logKind::result:
                           case osqext::logKind::snapshot:
                             Emit("result", t);
                             break;
                           case osqext::logKind::status:
                             Emit("status", t);
                             break;
                           default:
                             break;
                         }
                       }});
  return p;
}

// What the threads of one lifetime hand over: each outcome once, in a slot of its own.
struct Osquery::lifetime {
  base::Mutex mu;
  std::condition_variable cv;
  std::optional<std::string> exited GUARDED_BY(mu);  // osqueryd's end, as text
  std::optional<base::Result<std::unique_ptr<osqext::extensionServer>>> attempt GUARDED_BY(mu);
  std::optional<base::Status> served GUARDED_BY(mu);
  template <typename Fn>
  void put(Fn fn) {
    {
      base::mutexLock g(mu);
      fn();
    }
    cv.notify_all();
  }
};

// Uses a background context because the lifetime's own may already be cancelled, which would cut
// the wait short.
void Osquery::shutdownExtension(osqext::extensionServer& srv, lifetime& ev) {
  srv.shutdown();
  // The extension has its time to stop; one that does not is left to finish alone.
  base::mutexLock lk(ev.mu);
  auto w = base::waitFor(base::context::background(*seam.clock), ev.cv, lk, kOsqueryShutdownWait,
                         [&]() REQUIRES(ev.mu) { return ev.served.has_value(); });
  if (w != base::Wait::ready)
    log_.warn("osquery extension server did not stop within 5 s; continuing with the restart");
}

// Returns ok when there was no configuration or the lifetime was cancelled, so Run goes round
// again without its error pause; any failure comes back as an error.
base::Status Osquery::runOnce(const base::context& ctx) {
  {
    bool none;
    {
      base::mutexLock g(mu_);
      none = cfgJSON_.empty();
    }
    if (none) {
      (void)base::sleepCtx(ctx, kOsqueryNoConfigWait);
      return base::ok();
    }
  }
  auto checked = checkBin();
  if (!checked) return base::fail(checked.error());
  ownedFd bin(*checked);

  std::string dir = hostPath(folder());
  ::mkdir(dir.c_str(), 0700);
  // Cancelled by the agent's context or by Stop and restart through cancel_. Child, connection
  // attempts and scheduler all hang on it.
  auto [lctx, cancel] = base::context::withCancel(ctx);
  auto cmd = newChild(lctx, hostPath(Bin), args());
  cmd->execFd = bin.fd;
  cmd->dir = dir;
  cmd->stderrSink = [this](std::string_view c) { (void)osqStderr{*this}.Write(c); };
  if (auto s = cmd->start(); !s) {
    cancel();
    return base::fail(base::wrap("osqueryd start", s.error()));
  }
  ::close(bin.fd);
  // The child has been started and this copy is no longer needed. Resetting it keeps the
  // destructor from closing a number that may since belong to another file.
  bin.fd = -1;
  pid_t pid = cmd->pid();
  {
    base::mutexLock g(mu_);
    pid_ = pid;
    cancel_ = cancel;
  }
  log_.info("osqueryd started", {{"pid", pid}, {"socket", std::string(kOsqueryPipe)}});

  auto ev = std::make_shared<lifetime>();
  // Holds cmd by reference, so it must be joined before cmd goes out of scope.
  std::jthread waiter([&cmd, ev] {
    auto s = cmd->wait();
    std::string text = s ? "exit status 0" : s.error().text();
    ev->put([&]() NO_THREAD_SAFETY_ANALYSIS { ev->exited = text; });
  });
  // The exit path before any extension is connected. Cancelling first is what lets the join
  // finish, and clear() comes last so that Stop returns only once the child has been waited for.
  auto endWith = [&](std::optional<base::Error> err) -> base::Status {
    cancel();
    waiter.join();
    clear();
    if (err) return base::fail(*err);
    return base::ok();
  };
  auto exitedText = [&]() -> std::optional<std::string> {
    base::mutexLock g(ev->mu);
    return ev->exited;
  };

  osqext::endpoint ep{platform::pipeSocketPath(kOsqueryPipe), kOsqueryCallTimeout, pid, [this, pid](pid_t who) {
                        log_.warn(
                            "osquery extension: a connection not from osqueryd was refused",
                            {{"peer_pid", static_cast<int64_t>(who)}, {"osqueryd_pid", static_cast<int64_t>(pid)}});
                      }};
  std::shared_ptr<osqext::extensionServer> srv;
  std::optional<base::Error> lastErr;
  for (int i = 0; i < kOsqueryConnectAttempts && !lctx.done(); ++i) {
    {
      base::mutexLock g(ev->mu);
      // Emptied before each try, or the wait below would be satisfied by the previous result.
      ev->attempt.reset();
    }
    std::jthread attempt([ev, ep] {
      auto r = osqext::extensionServer::create(std::string(kOsqueryExtension), "1.0.0", ep);
      ev->put([&]() NO_THREAD_SAFETY_ANALYSIS { ev->attempt = std::move(r); });
    });
    {
      base::mutexLock lk(ev->mu);
      base::waitUntilDone(base::context::background(*seam.clock), ev->cv, lk,
                          [&]() REQUIRES(ev->mu) { return ev->attempt.has_value() || ev->exited.has_value(); });
    }
    attempt.join();
    // Checked before the attempt's own result: a connection to a process that has already gone is
    // of no use.
    if (auto ex = exitedText())
      return endWith(base::Error("osqueryd exited before its extension socket opened: " + *ex));
    {
      base::mutexLock g(ev->mu);
      if (*ev->attempt) {
        srv = std::move(**ev->attempt);
      } else {
        lastErr = ev->attempt->error();
      }
    }
    // No pause after the last attempt, as nothing follows it.
    if (srv || i + 1 == kOsqueryConnectAttempts) break;
    {
      base::mutexLock lk(ev->mu);
      // The pause between attempts ends early if osqueryd exits or the lifetime is cancelled.
      base::waitFor(lctx, ev->cv, lk, kOsqueryConnectWait, [&]() REQUIRES(ev->mu) { return ev->exited.has_value(); });
    }
    if (auto ex = exitedText())
      return endWith(base::Error("osqueryd exited before its extension socket opened: " + *ex));
  }
  if (!srv) {
    // Ended before a connection (Stop, the agent stopping): osqueryd ends and is awaited.
    if (lctx.done() || !lastErr) return endWith(std::nullopt);
    return endWith(base::wrap("extension manager", *lastErr));
  }

  // The plugins are registered before the serving thread starts.
  srv->add(pluginsOf());
  std::jthread serving([srv, ev] {
    auto s = srv->run();
    ev->put([&]() NO_THREAD_SAFETY_ANALYSIS { ev->served = s; });
  });
  std::jthread scheduler;
  // Failing to get this thread costs only the agent-run queries; osqueryd still runs its own
  // schedule.
  try {
    scheduler = std::jthread([this, lctx] { runSnapshots(lctx); });
  } catch (const std::system_error& e) {
    log_.warn("osquery snapshot scheduler not started; agent-run queries wait for the next lifetime",
              {{"err", std::string(e.what())}});
  }

  enum class ended { context, server, daemon } how;
  std::string why;
  {
    base::mutexLock lk(ev->mu);
    auto w = base::waitUntilDone(lctx, ev->cv, lk,
                                 [&]() REQUIRES(ev->mu) { return ev->served.has_value() || ev->exited.has_value(); });
    // Ended by Stop or restart: osqueryd, killed with the lifetime's context, may have been seen
    // to exit first, which is no failure of its own.
    if (w != base::Wait::ready || lctx.done()) {
      how = ended::context;
    } else if (ev->exited) {
      // Looked at before the server's slot, so when both have ended the exit of osqueryd is the
      // reason given.
      how = ended::daemon;
      why = *ev->exited;
    } else {
      how = ended::server;
      why = *ev->served ? "served to the end" : ev->served->error().text();
    }
  }
  // The extension is told to stop before osqueryd is cancelled. If the server ended by itself
  // there is nothing to stop.
  if (how != ended::server) shutdownExtension(*srv, *ev);
  cancel();
  waiter.join();
  if (scheduler.joinable()) scheduler.join();
  {
    base::mutexLock g(leftMu_);
    // Handed over instead of joined: the server may have overrun its shutdown wait, and destroying
    // the thread object here would block the restart until it finished.
    left_.push_back(std::move(serving));
  }
  clear();
  switch (how) {
    case ended::context:
      return base::ok();
    case ended::server:
      return base::fail("extension server ended: " + why);
    case ended::daemon:
      return base::fail("osqueryd exited: " + why);
  }
  return base::ok();
}

// Repeats lifetimes until ctx is done, with a different pause after a digest mismatch than after
// other errors.
void Osquery::Run(const base::context& ctx) {
  std::string lastFound;
  while (!ctx.done()) {
    if (paused_) {
      (void)base::sleepCtx(ctx, kOsqueryPausedWait);
      continue;
    }
    auto s = runOnce(ctx);
    if (s || ctx.done()) continue;
    if (s.error().is(errDigestMismatch())) {
      std::optional<digestMismatchErr> bad;
      {
        base::mutexLock g(mu_);
        bad = digestBad_;
      }
      // One warning per distinct wrong digest, so an unchanged wrong file does not fill the log on
      // each retry.
      if (bad && bad->got != lastFound) {
        log_.warn("osqueryd not started: binary digest is not the pinned one",
                  {{"expected", first12(bad->want)}, {"found", first12(bad->got)}, {"bin", Bin}});
        lastFound = bad->got;
      }
      (void)base::sleepCtx(ctx, kOsqueryDigestWait);
      continue;
    }
    log_.warn("osqueryd stopped", {{"err", s.error()}});
    // After any other failure a mismatch is news again, even with the same digest.
    lastFound.clear();
    (void)base::sleepCtx(ctx, kOsqueryErrorWait);
  }
}

// ---- configuration ----

void Osquery::SetConfig(std::string config) {
  // The new text is stored even when nothing runs, and the next lifetime serves it. Both flags are
  // read in the same locked section as the change, while Stop follows outside it because it takes
  // mu_.
  bool differs, running;
  {
    base::mutexLock g(mu_);
    differs = config != cfgJSON_;
    cfgJSON_ = std::move(config);
    running = pid_ != 0;
  }
  if (differs && running) {
    log_.info("osquery config changed; restarting osqueryd");
    Stop();
  }
}

namespace {

std::string serializeExtra(const std::map<std::string, bj::object>& m) {
  bj::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return sortedJSON(o);
}

std::optional<bj::object> parseObject(const std::string& text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

}  // namespace

// Restarts osqueryd only if its own view of the schedule changed. If just the interval of an
// agent-run entry goes from 60 to 30, the daemon configuration is the same before and after, and
// only the snapshot scheduler is woken.
void Osquery::SetExtraSchedule(std::map<std::string, bj::object> entries) {
  bool daemonChanged, running;
  std::string before, after;
  size_t n = entries.size();
  {
    base::mutexLock g(mu_);
    std::string oldDaemon = daemonConfig();
    std::swap(extra_, entries);
    daemonChanged = daemonConfig() != oldDaemon;
    // After the swap, entries holds the old schedule and extra_ the new one.
    before = serializeExtra(entries);
    after = serializeExtra(extra_);
    running = pid_ != 0;
  }
  if (before == after) return;
  if (daemonChanged && running) {
    log_.info("osquery schedule changed by the sensor plan; restarting osqueryd", {{"extra", n}});
    Stop();
    return;
  }
  reload.wake();
}

// Needs mu_ held, as do daemonConfig and snapshotEntries. An extra entry replaces a configured one
// of the same name. A configuration that is not a JSON object is passed through unchanged, without
// the extras.
std::string Osquery::mergedConfig() {
  if (extra_.empty()) return cfgJSON_;
  auto doc = parseObject(cfgJSON_);
  if (!doc) return cfgJSON_;
  bj::object schedule;
  if (const bj::value* s = doc->if_contains("schedule"); s && s->is_object()) schedule = s->get_object();
  for (const auto& [name, e] : extra_) schedule[name] = e;
  (*doc)["schedule"] = std::move(schedule);
  return sortedJSON(*doc);
}

// Removes the entries agentRuns accepts. Entries that are not objects are kept for osqueryd to
// deal with.
std::string Osquery::daemonConfig() {
  std::string merged = mergedConfig();
  auto doc = parseObject(merged);
  if (!doc) return merged;
  const bj::value* s = doc->if_contains("schedule");
  if (!s || !s->is_object() || s->get_object().empty()) return merged;
  bj::object kept;
  for (const auto& m : s->get_object())
    if (!m.value().is_object() || !agentRuns(m.value().get_object())) kept[m.key()] = m.value();
  (*doc)["schedule"] = std::move(kept);
  return sortedJSON(*doc);
}

// The counterpart of daemonConfig: the same merged schedule, but only the entries agentRuns
// accepts, with their intervals resolved.
std::vector<snapEntry> Osquery::snapshotEntries() {
  std::vector<snapEntry> out;
  auto doc = parseObject(mergedConfig());
  if (!doc) return out;
  const bj::value* s = doc->if_contains("schedule");
  if (!s || !s->is_object()) return out;
  for (const auto& m : s->get_object()) {
    if (!m.value().is_object() || !agentRuns(m.value().get_object())) continue;
    const auto& e = m.value().get_object();
    // at("query") and get_string() cannot fail here, since agentRuns has already required a
    // non-blank string.
    out.push_back(
        {std::string(m.key()), std::string(e.at("query").get_string()), entryInterval(e.if_contains("interval"))});
  }
  // With no extras the merged text is the configuration as given, in any order, so sorting by name
  // makes the result independent of it.
  std::sort(out.begin(), out.end(), [](const snapEntry& a, const snapEntry& b) { return a.name < b.name; });
  return out;
}

// For callers that do not hold mu_, such as the config plugin; SetExtraSchedule, which already
// holds it, calls daemonConfig directly.
std::string Osquery::daemonConfigNow() {
  base::mutexLock g(mu_);
  return daemonConfig();
}

std::vector<snapEntry> Osquery::snapshotEntriesNow() {
  base::mutexLock g(mu_);
  return snapshotEntries();
}

}  // namespace halvarine::agent
