/*
 * Collects the agent's condition, serves it as one line of JSON on a local pipe, and on the other
 * end reads and prints it. In the service, serveStatus calls its status function for each reader;
 * statusOf gathers the values from their owners and makeStatus turns them into a Status, including
 * the sentence that says why nothing is sent. In the command, runStatus calls ReadStatus, which
 * decodes the line, and prints it as JSON or through statusLines. The two processes share just the
 * pipe name and the member names, so encodeStatus and decodeStatus must agree.
 */
#include "internal/agent/core/status.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include <system_error>
#include <thread>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/cmdline.h"
#include "internal/agent/core/diagnose.h"
#include "internal/agent/core/settings_cmd.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/enrolment.h"
#include "internal/httpx/proxy.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/flagset.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/pipe.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

// A time that was never set becomes an empty text, which encodeStatus leaves out and statusLines
// shows as a dash or skips.
std::string utcText(base::Time t) { return base::isZero(t) || t == base::Time{} ? "" : base::rfc3339(t); }

// With omitEmpty false the member is present even when empty, so a reader can count on it.
void putText(bj::object& o, const char* k, const std::string& v, bool omitEmpty) {
  if (!omitEmpty || !v.empty()) o.emplace(k, v);
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

// The object keeps the order of insertion, so the order of these calls is the order in the output.
// Numbers and booleans are written even when 0 or false. The compact form has to stay on one line
// because ReadStatus cuts at the first line break; line breaks inside values are escaped by the
// serializer.
std::string encodeStatus(const Status& s, bool indent) {
  bj::object o;
  putText(o, "version", s.version, false);
  putText(o, "phase", s.phase, false);
  putText(o, "detail", s.detail, true);
  putText(o, "server", s.server, true);
  putText(o, "device_id", s.device_id, true);
  putText(o, "tenant_id", s.tenant_id, true);
  putText(o, "channel", s.channel, true);
  putText(o, "connected_since", s.connected_since, true);
  putText(o, "last_sent", s.last_sent, true);
  o.emplace("spool_bytes", s.spool_bytes);
  o.emplace("spool_segments", s.spool_segments);
  o.emplace("profile_version", s.profile_version);
  o.emplace("reuse_key_version", s.reuse_key_version);
  putText(o, "osquery_version", s.osquery_version, true);
  o.emplace("osquery_running", s.osquery_running);
  putText(o, "osquery_warning", s.osquery_warning, true);
  o.emplace("uptime_s", s.uptime_s);
  putText(o, "last_error", s.last_error, true);
  putText(o, "proxy", s.proxy, false);
  putText(o, "data_dir", s.data_dir, false);
  putText(o, "config_file", s.config_file, false);
  putText(o, "config_problem", s.config_problem, true);
  putText(o, "source_ip", s.source_ip, true);
  putText(o, "why", s.why, true);
  putText(o, "notice", s.notice, true);
  putText(o, "profile_problem", s.profile_problem, true);
  if (!s.monitoring_accounts.empty()) {
    bj::array a;
    for (const auto& n : s.monitoring_accounts) a.emplace_back(n);
    o.emplace("monitoring_accounts", std::move(a));
  }
  o.emplace("clock_skew_s", s.clock_skew_s);
  o.emplace("clock_known", s.clock_known);
  if (!indent) return bj::serialize(o);
  // Two blanks a level, members as they stand.
  std::string out = "{";
  bool first = true;
  // Written by hand because the serializer gives compact text only. Just one level is laid out:
  // array elements go on lines of their own with four blanks, and a nested object would come out
  // compact.
  for (const auto& kv : o) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "  " + bj::serialize(bj::value(kv.key())) + ": ";
    if (kv.value().is_array()) {
      // The array is never empty here, since monitoring_accounts is added only when it has names.
      const auto& a = kv.value().as_array();
      out += "[";
      for (size_t i = 0; i < a.size(); ++i) out += (i ? ",\n    " : "\n    ") + bj::serialize(a[i]);
      out += "\n  ]";
    } else {
      out += bj::serialize(kv.value());
    }
  }
  out += first ? "}" : "\n}";
  return out;
}

// The binder writes straight into s, which is returned only if decoding succeeds. A member added
// to encodeStatus needs its line here too, or its value is lost between the service and the
// command.
base::Result<Status> decodeStatus(std::string_view text) {
  Status s;
  auto st = base::json::binder()
                .str("version", s.version)
                .str("phase", s.phase)
                .str("detail", s.detail)
                .str("server", s.server)
                .str("device_id", s.device_id)
                .str("tenant_id", s.tenant_id)
                .str("channel", s.channel)
                .str("connected_since", s.connected_since)
                .str("last_sent", s.last_sent)
                .integer("spool_bytes", s.spool_bytes)
                .integer("spool_segments", s.spool_segments)
                .integer("profile_version", s.profile_version)
                .integer("reuse_key_version", s.reuse_key_version)
                .str("osquery_version", s.osquery_version)
                .boolean("osquery_running", s.osquery_running)
                .str("osquery_warning", s.osquery_warning)
                .integer("uptime_s", s.uptime_s)
                .str("last_error", s.last_error)
                .str("proxy", s.proxy)
                .str("data_dir", s.data_dir)
                .str("config_file", s.config_file)
                .str("config_problem", s.config_problem)
                .str("source_ip", s.source_ip)
                .str("why", s.why)
                .str("notice", s.notice)
                .str("profile_problem", s.profile_problem)
                .strings("monitoring_accounts", s.monitoring_accounts)
                .integer("clock_skew_s", s.clock_skew_s)
                .boolean("clock_known", s.clock_known)
                .decode(text, base::json::parseMode::lenient);
  if (!st) return std::unexpected(st.error());
  return s;
}

// The first matching rule wins: the phase, then an open channel, then the connection error. An
// empty answer means there is nothing to explain, and statusLines then shows the detail and the
// list problem on their own. Phase, detail, server, channel, config_file and the profile fields
// must be filled in before the call.
std::string whyNotSending(const Status& s, const std::string& connErr) {
  const std::string& p = s.phase;
  if (p == "blocked" || p == "rejected" || p == "rejected_expired") {
    std::string out = "The KYV administrator does not accept this server (" + p + ")";
    if (!s.detail.empty()) out += ": " + s.detail;
    return out;
  }
  if (p == "pending") return "Enrolment sent to " + s.server + "; a KYV administrator has to approve this server there";
  if (p == "enrolling" || p == "not_enrolled")
    return s.detail.empty() ? "" : "Cannot enrol with " + s.server + ": " + s.detail;
  if (p == "not_configured")
    return "No KYV server is set, so the agent waits and sends nothing. Write the address into " + s.config_file +
           " (server = \u2026) or run: halvarine-agent set-server <address>";
  // With a channel open the connection error is not looked at. A profile version other than 0
  // means a list is in force, so a profile problem beside it is no reason for silence and gives an
  // empty answer.
  if (!s.channel.empty()) {
    if (s.profile_version != 0) return "";
    if (!s.profile_problem.empty()) return "Connected, but nothing is collected: " + s.profile_problem;
    return "Connected, but KYV has not given this server a collection list yet, so nothing is collected. In KYV: "
           "assign a collection profile to this server (or to its tenant)";
  }
  if (!connErr.empty()) return "Cannot reach " + s.server + ": " + connErr;
  return "";
}

std::string osqueryWarningText(const std::string& code, const std::string& expected, const std::string& found) {
  return fmt::format("{} (expected {}, found {})", code, expected, found);
}

// Works on its input alone and takes no locks, so the caller can gather the values first and let
// go of their owners.
Status makeStatus(const statusInputs& in) {
  Status s;
  s.version = in.version;
  // An empty phase gets a name here, so that stateText has an entry for it.
  s.phase = in.phase.empty() ? "not_enrolled" : in.phase;
  s.detail = in.phaseDetail;
  // Part seconds are cut off: 59.9 s of uptime gives 59.
  s.uptime_s = std::chrono::duration_cast<std::chrono::seconds>(in.now - in.startedAt).count();
  s.data_dir = in.dataDir;
  s.last_error = in.lastError;
  s.proxy = in.proxy;
  // The base URL goes first; without one, the origin from the settings still lets the status name
  // the server.
  s.server = in.baseURL.empty() ? in.serverOrigin : in.baseURL;
  s.device_id = in.deviceId;
  s.tenant_id = in.tenantId;
  s.channel = in.channel;
  s.connected_since = utcText(in.connectedSince);
  s.last_sent = utcText(in.lastSent);
  // Without a spool both counters keep the defaults of Status.
  if (in.spool) s.spool_bytes = in.spool->first, s.spool_segments = in.spool->second;
  s.profile_version = in.profileVersion;
  s.reuse_key_version = in.reuseKeyVersion;
  s.monitoring_accounts = in.monitoringAccounts;
  if (in.osquery) {
    s.osquery_version = in.osquery->version;
    s.osquery_running = in.osquery->running;
    s.osquery_warning = in.osquery->warning;
  }
  s.config_file = configPath(in.dataDir);
  s.source_ip = in.sourceIP;
  s.clock_skew_s = in.skew;
  s.clock_known = in.skewKnown;
  s.config_problem = in.configProblem;
  s.notice = in.notice;
  s.profile_problem = in.profileProblem;
  // Has to come after the assignments above, because it reads the finished fields of s and not the
  // input.
  s.why = whyNotSending(s, in.connErr);
  return s;
}

// Blocks until ctx ends, so it needs a thread of its own. Each reader gets a separate thread,
// which keeps a slow one from holding up the others. status is called from those threads, possibly
// at the same time, and must allow that; it is held by reference and has to outlive this call.
void serveStatus(const base::context& ctx, base::logger& log, const std::function<Status()>& status) {
  auto l = platform::pipeListener::create(statusPipeName, statusPipeSDDL, 4096, 65536);
  // Without the endpoint the function just returns after a warning; the agent is not stopped by
  // it.
  if (!l) {
    log.warn("status endpoint not available", {{"err", l.error()}});
    return;
  }
  // Shared with the callback below, so the listener still exists when close() is called from
  // another thread.
  std::shared_ptr<platform::pipeListener> listener = std::move(*l);
  // The loop spends its time blocked in accept(); closing the listener when ctx ends is what wakes
  // it.
  auto closer = ctx.onDone([listener] { listener->close(); });
  // Destroying a jthread joins it. The flag tells which threads have finished, so that they can be
  // dropped without waiting for a reader.
  struct connThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread t;
  };
  std::vector<connThread> conns;
  for (;;) {
    auto c = listener->accept();
    // A failed accept ends the loop only when the agent is stopping or the listener is closed;
    // after any other error it waits for the next reader.
    if (!c) {
      if (ctx.done()) break;
      if (is(c.error(), platform::errPipeClosed())) break;
      continue;
    }
    std::shared_ptr<platform::pipeConn> conn = std::move(*c);
    // Finished threads are removed at each new connection; otherwise the list would grow with
    // every status request for as long as the service runs.
    std::erase_if(conns, [](const connThread& c) { return c.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      conns.push_back({done, std::jthread([conn, done, &status] {
                         // Bounds the write to a reader that does not read, and so also the wait
                         // for the remaining threads at the end.
                         conn->setDeadline(std::chrono::seconds(5));
                         (void)conn->writeAll(encodeStatus(status()) + "\n");
                         // Set as the last step, so a join after seeing it has next to nothing
                         // left to wait for.
                         done->store(true);
                       })});
    } catch (const std::system_error& e) {
      // At the process's thread limit: this reader goes unanswered (its connection closes), the
      // next may fare better.
      log.warn("no thread for a status reader", {{"err", std::string(e.what())}});
    }
  }
  // Connection threads end within their deadline; they use status(), so they end before it goes.
  conns.clear();
}

// The answer is complete at the first line break, so the reader does not wait for the service to
// close the connection. Connecting has a limit of 3 s and the exchange after it one of its own.
base::Result<Status> ReadStatus(const base::context& ctx) {
  auto [dctx, cancel] = base::context::withTimeout(ctx, std::chrono::seconds(3));
  auto conn = platform::dialPipe(dctx, statusPipeName);
  // The time limit covers the dialling only; the connection's deadline takes over from here.
  cancel();
  if (!conn) return std::unexpected(conn.error());
  (*conn)->setDeadline(std::chrono::seconds(5));
  std::string data;
  char buf[4096];
  for (;;) {
    auto n = (*conn)->read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    // Zero bytes mean the other end has closed; whatever arrived before is judged below.
    if (*n == 0) break;
    data.append(buf, *n);
    if (data.find('\n') != std::string::npos) break;
    // Tested after the search for the line break, so it concerns an answer still unfinished: past
    // 1048576 bytes without a line break the reading is given up.
    if (data.size() > (1 << 20)) return base::fail("status answer too long");
  }
  // If the connection closed before a line break, the whole text is taken and a truncated answer
  // is left to the decoder to refuse. Nothing at all, or an empty line, is reported as an
  // unexpected end.
  size_t nl = data.find('\n');
  std::string_view one = nl == std::string::npos ? std::string_view(data) : std::string_view(data).substr(0, nl);
  if (one.empty()) return base::fail("unexpected EOF");
  return decodeStatus(one);
}

// A phase without an entry in the table is shown under its raw name, so a phase added elsewhere
// still appears in the output.
std::string stateText(const std::string& phase) {
  static const std::pair<const char*, const char*> table[] = {
      {"not_configured", "waiting: no KYV server is set"},
      {"not_enrolled", "not enrolled"},
      {"enrolling", "enrolling"},
      {"pending", "waiting for administrator approval"},
      {"rejected", "rejected by the administrator"},
      {"rejected_expired", "rejected; enrolment record expired"},
      {"blocked", "blocked by the administrator"},
      {"address_change_failed", "server address change failed"},
      {"enrolled", "enrolled"},
  };
  for (const auto& [p, t] : table)
    if (phase == p) return t;
  return phase;
}

// The labels are padded so that values start after 20 characters; a new label has to fit that
// width. Some lines appear only when they have something to say, while the basic ones stay and
// show a dash or a word such as "none" for a missing value.
std::string statusLines(const Status& s) {
  std::string o = fmt::format("KYV Halvarine Server Agent {}\n", s.version);
  o += fmt::format("  state:            {}", stateText(s.phase));
  // The detail is held back when there is a reason line, because the reason can already quote it.
  if (!s.detail.empty() && s.why.empty()) o += fmt::format(" ({})", s.detail);
  o += "\n";
  if (!s.why.empty()) o += fmt::format("  why:              {}\n", s.why);
  o += fmt::format("  settings file:    {}\n", s.config_file);
  if (!s.config_problem.empty()) o += fmt::format("  settings problem: {}\n", s.config_problem);
  // Appears when an older list is still in force: with profile version 3 and a refused newer list,
  // why is empty and this line carries the problem. With version 0 on an open channel, the why
  // line already does.
  if (!s.profile_problem.empty() && s.why.empty()) o += fmt::format("  list problem:     {}\n", s.profile_problem);
  if (!s.notice.empty()) o += fmt::format("  notice:           {}\n", s.notice);
  o += fmt::format("  server:           {}\n", orDash(s.server));
  o += fmt::format("  proxy:            {}\n", orDash(s.proxy));
  if (!s.source_ip.empty()) o += fmt::format("  source address:   {}\n", s.source_ip);
  // Up to five minutes either way is not mentioned: 300 prints nothing, while 301 and -301 print
  // the line.
  if (s.clock_skew_s > 300 || s.clock_skew_s < -300)
    o += fmt::format(
        "  clock:            differs from the KYV centre by {} \u2014 check the date, time and time zone of this "
        "server\n",
        base::adminDuration(std::chrono::seconds(s.clock_skew_s)));
  o += fmt::format("  device:           {}  tenant {}\n", orDash(s.device_id), orDash(s.tenant_id));
  o += fmt::format("  channel:          {}", s.channel.empty() ? "not connected" : s.channel);
  if (!s.connected_since.empty()) o += fmt::format("  since {}", s.connected_since);
  o += "\n";
  o += fmt::format("  last data sent:   {}\n", orDash(s.last_sent));
  // Whole kilobytes, rounded down: 1023 bytes show as 0 KB and 1536 as 1 KB.
  o += fmt::format("  queued locally:   {} KB in {} segment(s)\n", s.spool_bytes / 1024, s.spool_segments);
  o += fmt::format("  profile version:  {}\n", s.profile_version);
  o += fmt::format("  reuse key:        {}\n",
                   s.reuse_key_version > 0 ? std::to_string(s.reuse_key_version) : std::string("none"));
  if (!s.monitoring_accounts.empty()) {
    std::string joined;
    for (size_t i = 0; i < s.monitoring_accounts.size(); ++i) joined += (i ? ", " : "") + s.monitoring_accounts[i];
    o += fmt::format("  db accounts:      {} (entered in KYV, kept protected here)\n", joined);
  }
  o += fmt::format("  osquery:          {} {}\n", orDash(s.osquery_version), s.osquery_running ? "running" : "stopped");
  if (!s.osquery_warning.empty()) o += fmt::format("  osquery warning:  {}\n", s.osquery_warning);
  o += fmt::format("  uptime:           {}\n", base::adminDuration(std::chrono::seconds(s.uptime_s)));
  if (!s.last_error.empty()) o += fmt::format("  last error:       {}\n", s.last_error);
  return o;
}

// Returns 0 when a status was printed, 1 when none could be read and 2 when the flags did not
// parse. The pipe name is fixed, so -data does not choose which agent answers; it only sets the
// settings path named in the failure text.
int runStatus(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  bool json = false;
  std::string data;
  flagSet fs("status", err);
  fs.boolean("json", &json, "print JSON");
  fs.text("data", &data, DefaultDataDir(), "data directory");
  if (fs.parse(args) != flagSet::parseOutcome::parsed) return 2;
  auto st = ReadStatus(base::context::background());
  // Covers a failed connection, a timeout and an answer that cannot be decoded alike; the error
  // text tells them apart.
  if (!st) {
    std::fprintf(err, "The agent service does not answer: %s\n", st.error().text().c_str());
    std::fprintf(err, "It is not running, or this command was not started as an administrator (Linux, macOS: sudo).\n");
    std::fprintf(err, "Settings file: %s\n", configPath(data).c_str());
    std::fprintf(err, "For a full check run: halvarine-agent diagnose\n");
    return 1;
  }
  if (json) {
    std::fprintf(out, "%s\n", encodeStatus(*st, true).c_str());
    return 0;
  }
  std::fputs(statusLines(*st).c_str(), out);
  return 0;
}

// Copies each value from its owner and builds the Status at the end. chanMu and stateMu are each
// held for one copy and never together, so no lock order between them arises here. Parts that do
// not exist yet are skipped and leave their defaults.
Status statusOf(Agent& a, const std::function<void(statusInputs&)>& fill) {
  statusInputs in;
  // Owners with locks of their own (the osquery supervisor may run a program) come first.
  if (a.osq->inBuild()) {
    statusInputs::osquery_t o;
    o.version = a.osq->Version();
    o.running = a.osq->Running();
    if (auto w = a.osq->Warning()) {
      // The warning is a JSON object; a member that is missing or not a text becomes empty instead
      // of failing the whole status.
      auto text = [&](const char* k) {
        auto it = w->find(k);
        return it != w->end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
      };
      o.warning = osqueryWarningText(text("code"), text("expected"), text("found"));
    }
    in.osquery = std::move(o);
  }
  {
    base::mutexLock g(a.link.chanMu);
    in.channel = a.link.channel;
  }
  // Loaded once into a local, so the test and the use see the same value even if another thread
  // replaces it in between.
  if (auto refusal = a.link.profileRefusal.load()) in.profileProblem = *refusal;
  if (a.chan.spool) {
    auto s = a.chan.spool->Stats();
    in.spool = std::pair<int64_t, int64_t>{s.bytes, s.segments};
  }
  if (auto e = a.msk.load()) in.reuseKeyVersion = e->ReuseKeyVersion();
  if (a.chan.secrets) in.monitoringAccounts = a.chan.secrets->names();
  // The caller's hook runs in the middle: it can override what was gathered above, such as the
  // channel or the spool counters, but the fields assigned unconditionally below overwrite
  // whatever it sets.
  if (fill) fill(in);
  in.version = a.Version;
  in.dataDir = a.DataDir;
  in.startedAt = a.startedAt;
  in.now = a.clock.now();
  auto f = a.statusFields();
  in.phase = f.phase;
  in.phaseDetail = f.phaseDetail;
  in.connectedSince = f.connectedSince;
  in.lastSent = f.lastSent;
  in.lastError = f.lastError;
  in.proxy = httpx::String(httpx::CurrentProxy());
  in.baseURL = baseURL(a);
  // There may be no settings in force; the origin then stays empty, and the server shows as a dash
  // unless a base URL is known.
  if (auto c = a.currentCfg()) in.serverOrigin = c->ServerOrigin();
  in.deviceId = deviceIdOf(a);
  in.tenantId = tenantIdOf(a);
  {
    base::mutexLock lk(a.stateMu);
    in.profileVersion = a.state.profileVersion;
  }
  if (auto ip = httpx::CurrentSourceIP()) in.sourceIP = ip->to_string();
  in.skew = a.skew.load();
  in.skewKnown = a.skewKnown.load();
  // One view supplies all three texts. connErr is not a field of the Status; makeStatus uses it
  // only to word the reason.
  auto v = a.book.view();
  in.configProblem = v.problem;
  in.notice = v.notice;
  in.connErr = v.connErr;
  return makeStatus(in);
}

}  // namespace halvarine::agent
