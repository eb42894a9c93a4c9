/*
 * Runs one probe of a plan item and turns what it yields into an observation. runProbe looks up
 * the definition, builds the command line, waits for a slot and then hands over to a specialised
 * reader or starts a child process, whose two outputs runChild captures up to a cap. probeRun
 * carries the host, the item, the definition and the observation builder through these steps.
 * Results go through recordOutput while still unmasked, are then masked, and leave through
 * finishProbe, which emits the observation and so has to be the last step of a path.
 */
#include "internal/agent/probes/runner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "internal/agent/core/children.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/core/probeslots.h"
#include "internal/agent/plan/admit.h"
#include "internal/agent/plan/grants.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/probes/dbquery.h"
#include "internal/agent/probes/instance.h"
#include "internal/agent/probes/parsers.h"
#include "internal/agent/probes/tomcat.h"
#include "internal/base/text.h"
#include "internal/mask/obs.h"
#include "internal/mask/scan.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

// The ceiling for captured output, and also the value used when a definition gives no usable
// limit.
constexpr int64_t kMostOutputBytes = 1'048'576;
constexpr size_t kMostErrorText = 2048;
constexpr base::duration kDefaultProbeTimeout = std::chrono::seconds(15);

// Matches a lower-case name directly between braces. Script blocks such as "{ $_.Name }" do not
// match and stay in the template as plain text.
const RE2& argPlaceholder() {
  static const RE2 re("\\{([a-z][a-z0-9_]*)\\}");
  return re;
}

// For these names probeCommand leaves the program empty and skips its check for an absolute path.
bool isBuiltinReader(std::string_view exe) {
  return exe == "instance_process" || exe == "linux_firewall" || exe == "linux_cri" || exe == "tomcat_server_info" ||
         exe == "redis_info" || exe == "db_query";
}

// Output in these formats is parsed into "rows" and is read from stdout alone; other formats are
// stored as one "stdout" text.
bool rowFormat(std::string_view f) { return f == "keyvalue" || f == "keyvalue_eq" || f == "mysqld_variables"; }

bool blank(std::string_view s) { return base::trimSpace(s).empty(); }

std::string bounded(std::string_view s) { return boundText(base::trimSpace(s), kMostErrorText); }

// Null means that the parameter is absent, which runInstance tells apart from one that is present
// but empty. textParam below folds absent, empty and non-text values into "".
const bj::value* param(const planItem& item, std::string_view name) {
  return item.source ? item.source->params.if_contains(name) : nullptr;
}

std::string textParam(const planItem& item, std::string_view name) {
  const bj::value* v = param(item, name);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// The text of a value cut to at most n bytes, without a broken UTF-8 sequence at the cut.
std::string cutText(std::string_view s, size_t n) {
  // Where the cut falls inside a character, the whole character goes. For "a" followed by the
  // three-byte euro sign and n = 3, the end moves back from 3 to 1 and "a" remains.
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return base::toValidUTF8(s.substr(0, end));
}

// The newest change among the files, or null, as the data record's `lists_at`.
void listsAt(bj::object& data, const std::vector<std::string>& files) {
  auto at = newestTime(files);
  data["lists_at"] = at ? bj::value(*at) : bj::value(nullptr);
}

// The steps that add to the data record of a probe, by probe id.
const std::map<std::string, std::function<void(bj::object&)>, std::less<>>& probePostSteps() {
  static const std::map<std::string, std::function<void(bj::object&)>, std::less<>> steps = {
      {"linux.apt_upgradable", [](bj::object& d) { listsAt(d, aptListFiles()); }},
      {"linux.dnf_check_update", [](bj::object& d) { listsAt(d, dnfRepoMetadata()); }},
  };
  return steps;
}

// Runs the child with both outputs capped, then decides the observation. Without a command
// the run failed to start with startErr.
void runChild(probeRun& run, processCommand* cmd, std::optional<base::Error> startErr, const base::context& runCtx,
              base::duration limit) {
  const probeDef& p = *run.probe;
  // A limit of 100 is used as it is; 0, a negative number or 2,000,000 gives 1,048,576.
  int64_t cap =
      p.output.max_bytes >= 1 && p.output.max_bytes <= kMostOutputBytes ? p.output.max_bytes : kMostOutputBytes;
  // Shared with the sinks below, so the buffers live as long as the command may still write to
  // them.
  auto out = std::make_shared<cappedBuffer>();
  auto errOut = std::make_shared<cappedBuffer>();
  out->max = errOut->max = cap;
  base::Status st = startErr ? base::Status(base::fail(*startErr)) : base::ok();
  if (cmd) {
    cmd->stdoutSink = [out](std::string_view c) { (void)out->Write(c); };
    cmd->stderrSink = [errOut](std::string_view c) { (void)errOut->Write(c); };
    st = runOwn(*cmd);
  }
  bool started = cmd && cmd->started();
  std::optional<platform::exitInfo> exited = cmd ? cmd->exit() : std::nullopt;
  std::string stdoutText = consoleText(out->Bytes());
  std::string stderrText = consoleText(errOut->Bytes());

  const std::string& format = p.output.format;
  std::string output;
  bool cut = false;
  if (rowFormat(format)) {
    output = stdoutText;
    cut = out->Cut();
  } else {
    // The stream parameter is a preference: if the chosen stream is empty, stdout is taken and
    // then stderr. cut is taken from the same buffer as the text, so output lost on the other
    // stream does not mark this one as truncated.
    bool useErr = textParam(run.item, "stream") == "stderr";
    const std::string& chosen = useErr ? stderrText : stdoutText;
    if (!chosen.empty()) {
      output = chosen;
      cut = useErr ? errOut->Cut() : out->Cut();
    } else if (!stdoutText.empty()) {
      output = stdoutText;
      cut = out->Cut();
    } else {
      output = stderrText;
      cut = errOut->Cut();
    }
  }
  bj::object data;
  if (started && exited) data["exit_code"] = static_cast<int64_t>(exited->code);
  // The buffers capped the raw bytes, but consoleText may have changed the length, so the cap is
  // applied once more to the converted text.
  if (output.size() > static_cast<size_t>(cap)) {
    output = cutText(output, static_cast<size_t>(cap));
    cut = true;
  }
  // These are the values for a successful run. The cut below can lower them, and the failure
  // handling at the end can replace them again.
  std::string status = "ok", reason;
  if (cut) {
    data["truncated"] = true;
    run.b.setLimit("bytes", cap, 0);
    status = "partial";
    reason = "quota_exceeded";
  }

  // Counts as a timeout when the command had started; one that never ran is reported with its own
  // start error instead.
  bool timedOut = !st && runCtx.done() && started;
  if (timedOut) {
    data["exit_code"] = -1;
    data["timed_out"] = true;
  }
  // The revision is taken from the text after the cut and before masking, so a change inside a
  // masked value still counts as a change.
  auto [revision, changedAt] = run.recordOutput(output);
  data["revision"] = revision;
  data["changed_at"] = changedAt;
  // Runs after the revision is set, so what a step adds, such as lists_at, has no influence on it.
  if (auto step = probePostSteps().find(p.probe_id); step != probePostSteps().end()) step->second(data);
  if (rowFormat(format)) {
    probeRows rows = format == "keyvalue"      ? parseKeyValue(output)
                     : format == "keyvalue_eq" ? parseKeyValueEq(output)
                                               : parseMysqldVariables(output);
    data["rows"] = maskProbeRows(run.b, rows);
  } else {
    data["stdout"] = mask::Blob(run.b.o, output);
  }

  if (st) {
    // A command can exit with success and still complain. With usable output the complaint is just
    // noted beside the rows; with blank output there is nothing to parse and the probe becomes an
    // error.
    if (rowFormat(format) && !blank(stderrText)) {
      run.b.errorf(bounded(stderrText));
      if (blank(output)) {
        status = "error";
        reason = psObjectNotFound(stderrText) ? "not_found" : "source_unreadable";
      }
    }
    run.finishProbe(status, reason, std::move(data));
    return;
  }
  bool failed = true, notInstalled = false;
  // Tested before the exit status, since a child ended by the deadline may also report a failed
  // exit.
  if (timedOut) {
    run.b.errorf("timeout after " + base::goDuration(limit));
  } else if (st.error().is(platform::errExit())) {
    int code = exited ? exited->code : -1;
    // Exit codes that the definition accepts: with 100 in ok_exit, a child that exits with 100
    // keeps the status decided above.
    const auto& ok = p.output.ok_exit;
    if (std::find(ok.begin(), ok.end(), code) != ok.end()) {
      failed = false;
      bool notInst = packageNotInstalled(stdoutText, stderrText);
      // Even an accepted code counts as failed when there is nothing but error text, or when the
      // package tool says that the package is not installed.
      if ((blank(stdoutText) && !blank(stderrText)) || notInst) {
        failed = true;
        notInstalled = notInst;
        // With stderr blank the message was on stdout, so it is copied from there; otherwise the
        // next block adds stderr, and the text is not reported twice.
        if (blank(stderrText)) run.b.errorf(bounded(stdoutText));
      }
    }
    if (failed && !blank(stderrText)) {
      run.b.errorf(bounded(stderrText));
      if (psCommandNotFound(stderrText)) notInstalled = true;
    }
  } else {
    // Neither a timeout nor an exit code: running the command itself failed. A program that does
    // not exist is reported as not_found.
    run.b.errorf(st.error().text());
    notInstalled = base::isNotExist(st.error());
  }
  // Takes precedence over failed, so a missing package or command is an error even if it printed
  // something. Other failures with some output give "partial", and without any "error".
  if (notInstalled) {
    status = "error";
    reason = "not_found";
  } else if (failed) {
    reason = "source_unreadable";
    status = output.empty() ? "error" : "partial";
  }
  run.finishProbe(status, reason, std::move(data));
}

// The wait for a probe-command slot: the release function, or none when the run ended here.
std::optional<std::function<void()>> takeProbeSlot(probeRun& run) {
  base::duration wait = probeSlotWait(run.item);
  auto slot = acquireProbeSlot(run.ctx, wait);
  if (slot) return *slot;
  // Only a wait that ran out is reported as an observation. After another failure to get a slot
  // the run ends below without one.
  if (slot.error().is(errProbeQueueTimeout())) {
    run.b.errorf(slot.error().text());
    run.host.log().warn("PROBE_QUEUE_TIMEOUT", {{"item", run.item.id},
                                                {"probe", run.probe->probe_id},
                                                {"wait", base::goDuration(wait)},
                                                {"limit", int64_t(probeSlotLimit())}});
    run.finishProbe("error", "source_unreadable", bj::object{{"timed_out", true}});
  }
  return std::nullopt;
}

// An "instance_process" probe: a version read, or a run of the instance's own binary.
void runInstance(probeRun& run, const std::vector<std::string>& args, const base::context& runCtx,
                 base::duration limit) {
  const probeDef& p = *run.probe;
  const std::string& processPath = run.item.source ? run.item.source->process_path : "";
  bool versionFile = param(run.item, "version_file") != nullptr;
  std::string versionString = textParam(run.item, "version_string");
  // The file parameter says where to look and version_string says what to look for, so the first
  // is of no use without the second.
  if (versionFile && versionString.empty()) {
    run.b.errorf("probe " + p.probe_id + " parameter version_file needs version_string");
    run.finishProbe("error", "invalid_value", std::nullopt);
    return;
  }
  if (!versionString.empty()) {
    // The parameter is the name of a pattern that the definition holds, not a pattern itself, so
    // an item cannot bring its own expression.
    auto re = p.versionRE.find(versionString);
    if (re == p.versionRE.end()) {
      run.b.errorf("probe " + p.probe_id + " has no version string " + versionString);
      run.finishProbe("error", "invalid_value", std::nullopt);
      return;
    }
    // Here the version is read from a file and no process is started; the function returns before
    // the binary would be opened for a run.
    auto v = readInstanceVersion(run.ctx, processPath, textParam(run.item, "version_file"), *re->second);
    if (!v) {
      run.b.errorf(v.error().msg);
      run.finishProbe("error", v.error().reason, std::nullopt);
      return;
    }
    run.host.log().info("probe reads instance binary",
                        {{"item", run.item.id}, {"path", v->pathRead}, {"package", v->package}});
    // The revision follows the version text alone; a change of package or package_version with the
    // same version does not raise it.
    auto [revision, changedAt] = run.recordOutput(v->version);
    bj::object data{{"stdout", mask::Blob(run.b.o, v->version)}, {"version_source", "file"}, {"package", v->package},
                    {"package_version", v->packageVersion},      {"revision", revision},     {"changed_at", changedAt}};
    run.finishProbe("ok", "", std::move(data));
    return;
  }
  // A probe that has version patterns must be told which way to take. Without this check its
  // binary would be started with no flag at all.
  if (param(run.item, "flag") == nullptr && !p.versionRE.empty()) {
    run.b.errorf("probe " + p.probe_id + " needs parameter flag or version_string");
    run.finishProbe("error", "invalid_value", std::nullopt);
    return;
  }
  auto bin = openInstanceBinary(processPath);
  if (!bin) {
    run.b.errorf(bin.error().msg);
    run.finishProbe("error", bin.error().reason, std::nullopt);
    return;
  }
  run.host.log().info("probe runs instance binary", {{"item", run.item.id}, {"path", bin->canon}});
  auto cmd = bin->command(runCtx, args);
  if (!cmd) {
    // Without its token the command fails as a start would: nothing runs.
    runChild(run, nullptr, cmd.error(), runCtx, limit);
    return;
  }
  runChild(run, cmd->get(), std::nullopt, runCtx, limit);
}

}  // namespace

std::string probeRevisionKey(std::string_view itemID) {
  std::string k = "probe";
  // The zero byte separates the prefix from the id. It is appended as a character because a string
  // literal added to the key would end at the zero.
  k += '\0';
  k += itemID;
  return k;
}

// Without data the record holds a JSON null, not an empty object. The log line carries the status
// and reason but not the collected texts.
void probeRun::finishProbe(std::string_view status, std::string_view reason, std::optional<bj::object> data) {
  b.doc.status = std::string(status);
  b.doc.reasonCode = std::string(reason);
  b.doc.data = data ? bj::value(std::move(*data)) : bj::value(nullptr);
  b.doc.confirmedAt = b.doc.collectedAt;
  host.emit(b);
  host.log().info("probe observation", {{"item", item.id},
                                        {"probe", item.source ? item.source->probe_id : ""},
                                        {"status", std::string(status)},
                                        {"reason", std::string(reason)}});
}

std::pair<int64_t, std::string> probeRun::recordOutput(std::string_view raw) {
  std::string key = probeRevisionKey(item.id);
  // One reading of the clock serves both calls, so the revision and the time of change cannot
  // disagree. The key is made from the item and not the probe, so two items that use the same
  // probe have separate histories.
  base::Time now = host.clock().now();
  auto rev = b.a.revs.observe(key, raw, "", now);
  return {rev.revision, b.a.changes.changedAt(key, raw, now)};
}

bool psCommandNotFound(std::string_view t) {
  // These are error identifiers, which stay the same when PowerShell prints its messages in
  // another language.
  return t.find("CommandNotFoundException") != std::string_view::npos ||
         t.find("AddPSSnapInRead,") != std::string_view::npos;
}

bool psObjectNotFound(std::string_view t) {
  for (std::string_view w : {"ObjectNotFound", "ItemNotFoundException", "0x800708AC", "0x80070560"}) {
    if (t.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool packageNotInstalled(std::string_view out, std::string_view errOut) {
  // Each stream is judged by itself and must be a single line, such as "package nginx is not
  // installed". Longer output that merely contains such a line does not count.
  for (std::string_view s : {out, errOut}) {
    auto t = base::trimSpace(s);
    if (t.find('\n') == std::string_view::npos && t.ends_with("is not installed")) return true;
  }
  return false;
}

// Turns one JSON value into command text; with quote set it becomes a PowerShell literal, so true
// gives "$true" and not "true". Null, arrays and objects give an empty value. p may be null for a
// parameter that the definition does not declare, which is then treated as ordinary text.
std::string probeArg(const probeParam* p, const bj::value& v, bool quote) {
  if (v.is_bool()) return quote ? (v.get_bool() ? "$true" : "$false") : (v.get_bool() ? "true" : "false");
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    // Fractions are cut towards zero, so 3.9 becomes "3". Infinities, NaN and values outside the
    // range give an empty value, as no whole number could stand for them.
    double d = std::trunc(v.get_double());
    if (std::isfinite(d) && d > -9.3e18 && d < 9.3e18) return fmt::format("{:.0f}", d);
    return quote ? "''" : "";
  }
  if (!v.is_string()) return quote ? "''" : "";
  std::string_view s(v.get_string().data(), v.get_string().size());
  // Enum values stay bare in a script so that they can stand as PowerShell words; this function
  // does not compare them with the declared choices.
  if (!quote || (p && p->type == "enum")) return std::string(s);
  // PowerShell reads U+2018 to U+201B as single quotes too: each is doubled like the ASCII one, so
  // no quote in the value can end the string.
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    // For example, it's becomes 'it''s', which PowerShell reads back as the original text.
    if (s[i] == '\'') {
      out += "''";
      continue;
    }
    // In UTF-8 the four typographic quotes are E2 80 followed by 98 to 9B. All three bytes are
    // copied twice, and i moves on by 2 here and by 1 in the loop.
    if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && s[i + 2] >= '\x98' && s[i + 2] <= '\x9B') {
      out.append(s.substr(i, 3));
      out.append(s.substr(i, 3));
      i += 2;
      continue;
    }
    out += s[i];
  }
  out += "'";
  return out;
}

// Fills the argument templates, and treats three cases differently: no placeholder, a placeholder
// that is the whole argument, and placeholders within a longer text. The result can have fewer
// arguments than the template.
std::vector<std::string> renderArgv(const probeDef& probe, const bj::object& params, bool quote) {
  std::vector<std::string> out;
  for (const auto& tmpl : probe.argv) {
    struct placeholder {
      size_t pos, len;
      std::string name;
    };
    std::vector<placeholder> found;
    {
      re2::StringPiece in(tmpl);
      re2::StringPiece whole;
      std::string name;
      const char* base = tmpl.data();
      re2::StringPiece rest = in;
      while (argPlaceholder().Match(rest, 0, rest.size(), RE2::UNANCHORED, &whole, 1)) {
        RE2::PartialMatch(whole, argPlaceholder(), &name);
        // Positions are counted from the start of the template, although rest shrinks with each
        // match, because the later pass walks the template itself.
        found.push_back({static_cast<size_t>(whole.data() - base), whole.size(), name});
        rest.remove_prefix(static_cast<size_t>(whole.data() + whole.size() - rest.data()));
      }
    }
    if (found.empty()) {
      out.push_back(tmpl);
      continue;
    }
    auto paramOf = [&](const std::string& name) -> const probeParam* {
      auto it = probe.params.find(name);
      return it == probe.params.end() ? nullptr : &it->second;
    };
    // A value that is an argument of its own needs no quoting even for PowerShell. If the
    // parameter is absent the argument disappears rather than being passed empty.
    if (found[0].pos == 0 && found[0].len == tmpl.size()) {
      if (const bj::value* v = params.if_contains(found[0].name))
        out.push_back(probeArg(paramOf(found[0].name), *v, false));
      continue;
    }
    // The spans an absent placeholder takes with it: its pipeline stage, option and parentheses.
    std::vector<std::pair<size_t, size_t>> drop;
    for (const auto& ph : found) {
      if (params.contains(ph.name)) continue;
      // With no count given, "Get-EventLog | Select-Object -First {count}" shrinks to
      // "Get-EventLog": the pipe, the command after it and the option go with the placeholder.
      // Removing the placeholder alone would leave an option without its value.
      RE2 syntax("(\\s*\\|\\s*[A-Za-z]+-[A-Za-z]+)?(\\s+-[A-Za-z]+)?\\s*(\\(\\s*)?" +
                 RE2::QuoteMeta("{" + ph.name + "}") + "([^()]*\\))?");
      re2::StringPiece rest(tmpl);
      re2::StringPiece m;
      while (!rest.empty() && syntax.Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) {
        size_t from = static_cast<size_t>(m.data() - tmpl.data());
        drop.emplace_back(from, from + m.size());
        rest.remove_prefix(from + std::max<size_t>(m.size(), 1) - static_cast<size_t>(rest.data() - tmpl.data()));
      }
    }
    auto dropped = [&](size_t i) {
      return std::any_of(drop.begin(), drop.end(), [i](const auto& d) { return i >= d.first && i < d.second; });
    };
    // One pass over the template: an inserted value is never read again.
    std::string arg;
    size_t next = 0;
    for (size_t i = 0; i < tmpl.size();) {
      // Tested before the placeholders, so one that has a value is still left out if it lies
      // inside a span dropped for another.
      if (dropped(i)) {
        ++i;
        continue;
      }
      while (next < found.size() && found[next].pos < i) ++next;
      if (next < found.size() && found[next].pos == i) {
        const auto& ph = found[next];
        if (const bj::value* v = params.if_contains(ph.name)) arg += probeArg(paramOf(ph.name), *v, quote);
        i += ph.len;
        continue;
      }
      arg += tmpl[i++];
    }
    out.push_back(std::move(arg));
  }
  return out;
}

base::Result<renderedCommand> probeCommand(const probeDef& probe, const bj::object& params) {
  renderedCommand c;
  bool ps = probe.exe == "powershell";
  if (ps) {
    c.program = platform::systemFolder() + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  } else if (!isBuiltinReader(probe.exe)) {
    // The path may contain environment variables, so it is expanded first and then has to be
    // absolute; a bare program name is refused and not searched for.
    c.program = expandEnv(probe.exe);
    if (!isAbsoluteWinPath(c.program)) {
      return base::fail(fmt::format("probe exe {} is not an absolute path", base::goQuote(probe.exe)));
    }
  }
  // Values are quoted for PowerShell alone, where they become part of a script. Other programs
  // receive them as plain arguments.
  c.args = renderArgv(probe, params, ps);
  if (ps) {
    // The preamble goes in front of the script that follows the first -Command. The bound i + 1
    // skips a -Command that stands last and has no script after it.
    for (size_t i = 0; i + 1 < c.args.size(); ++i) {
      if (base::asciiEqualFold(c.args[i], "-Command")) {
        c.args[i + 1] = std::string(kPowerShellPreamble) + c.args[i + 1];
        break;
      }
    }
  }
  return c;
}

std::vector<std::string> aptListFiles() {
  std::vector<std::string> out;
  auto host = platform::volumes().toHost("C:\\var\\lib\\apt\\lists");
  // If the folder has no host path or cannot be read, the list is empty, and lists_at then becomes
  // null.
  if (!host) return out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(*host, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // The lock file is not a package list, so its time must not pass for that of an update.
    // Subfolders are left out as well.
    if (it->path().filename() == "lock" || !it->is_regular_file(ec)) continue;
    if (auto win = platform::volumes().toWindows(it->path().string())) out.push_back(*win);
  }
  return out;
}

std::vector<std::string> dnfRepoMetadata() {
  // Covers the caches of both dnf and libdnf5; newestTime then picks the latest file across the
  // two.
  std::vector<std::string> out = globFold("C:\\var\\cache\\dnf\\*\\repodata\\repomd.xml");
  auto more = globFold("C:\\var\\cache\\libdnf5\\*\\repodata\\repomd.xml");
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::optional<std::string> newestTime(const std::vector<std::string>& paths) {
  std::optional<int64_t> newest;
  for (const auto& p : paths) {
    auto host = platform::volumes().toHost(p);
    struct stat st {};
    // A file that has no host path or has vanished since it was listed is skipped, and the others
    // still count.
    if (!host || ::stat(host->c_str(), &st) != 0) continue;
    if (!newest || st.st_mtim.tv_sec > *newest) newest = st.st_mtim.tv_sec;
  }
  if (!newest) return std::nullopt;
  return base::rfc3339Unix(*newest);
}

void runProbe(fileHost& host, const base::context& ctx, const planItem& item, const grant::Set& grants,
              const probeCatalog& catalog) {
  auto b = host.beginObs("probe", item);
  if (!b) return;
  std::string id = item.source ? item.source->probe_id : "";
  b->doc.source.probeId = id;
  subjectV2 subject;
  subject.instanceKey = item.instance_key;
  b->doc.subject = subject;
  auto it = catalog.find(id);
  probeRun run{host, ctx, item, grants, it == catalog.end() ? nullptr : &it->second, *b};
  // An unknown probe id is still reported as an observation, so the item does not simply go
  // unanswered.
  if (!run.probe) {
    run.finishProbe("error", "capability_missing", std::nullopt);
    return;
  }
  const probeDef& p = *run.probe;
  // Branches off before the slot and the time limit below, so neither applies to this reader.
  if (p.exe == "tomcat_server_info") {
    runTomcatServerInfo(run);
    return;
  }
  if (!readerInBuild(p.exe)) {
    run.b.errorf("probe " + id + " needs the " + p.exe + " reader, which this build does not have");
    run.finishProbe("error", "capability_missing", std::nullopt);
    return;
  }
  const bj::object noParams;
  auto cmd = probeCommand(p, item.source ? item.source->params : noParams);
  if (!cmd) {
    run.b.errorf(cmd.error().text());
    run.finishProbe("error", "capability_missing", std::nullopt);
    return;
  }
  // Taken after the definition has been checked, so a probe that cannot run does not wait for a
  // slot.
  auto release = takeProbeSlot(run);
  if (!release) return;
  // Gives the slot back on every return below. It is declared before the cancel guard and so
  // destroyed after it: the context is cancelled first, and then the slot becomes free.
  struct releaseAtEnd {
    std::function<void()> fn;
    ~releaseAtEnd() { fn(); }
  } held{*release};
  // Runs while holding the slot, but outside the time limit set up below.
  if (p.exe == "db_query") {
    runDBQuery(run);
    return;
  }
  base::duration limit =
      p.output.timeout_ms > 0 ? std::chrono::milliseconds(p.output.timeout_ms) : kDefaultProbeTimeout;
  auto [runCtx, cancel] = base::context::withTimeout(ctx, limit);
  struct cancelAtEnd {
    base::cancelFn fn;
    ~cancelAtEnd() { fn(); }
  } stop{cancel};
  if (p.exe == "instance_process") {
    runInstance(run, cmd->args, runCtx, limit);
    return;
  }
  // The program path is in Windows form and is translated for the host; where there is no
  // translation it is used as it stands.
  auto program = platform::volumes().toHost(cmd->program);
  auto child = newChild(runCtx, program ? *program : cmd->program, cmd->args);
  runChild(run, child.get(), std::nullopt, runCtx, limit);
}

}  // namespace halvarine::agent
