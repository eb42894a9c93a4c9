/*
 * Reads the container list and the firewall tables of a Linux host by running command-line tools,
 * and turns the results into probe answers. The default readers look for the programs and sockets
 * that exist; their read methods run the tools and gather output, errors and counts in a result
 * instead of stopping at the first failure. Commands of both kinds go through firewallReader::run,
 * which sets the time limit and output caps. The two probe functions at the end take their reader
 * from linuxReaderSeam, then derive status and reason from the result.
 */
#include "internal/agent/probes/cri.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <memory>

#include "internal/agent/core/children.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/probes/runner.h"
#include "internal/base/text.h"
#include "internal/mask/scan.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMostCommandOutput = 4'194'304;
constexpr int64_t kMostCommandError = 65'536;
constexpr size_t kMostErrorText = 512;
// Applied after sorting and before inspect, so it also bounds the number of ids on that command
// line.
constexpr size_t kMostContainers = 512;
// Bounds the rows of one endpoint and, again, those of all endpoints joined.
constexpr size_t kMostCRIRows = 4096;
constexpr int64_t kMostFirewallBytes = 1'048'576;
constexpr base::duration kDefaultCommandTime = 15s;

struct criSocket {
  std::string_view path, runtime;
};
// Order matters: the sockets found are kept in this order, and the first becomes the default
// endpoint. criRuntime uses the same table to get from an endpoint back to a runtime name.
constexpr criSocket kCRISockets[] = {
    {"/run/containerd/containerd.sock", "containerd"},
    {"/run/k3s/containerd/containerd.sock", "k3s"},
    {"/var/run/crio/crio.sock", "cri-o"},
    {"/var/run/cri-dockerd.sock", "docker"},
};

// The host path of a Linux path, through the volume map's C: drive.
std::optional<std::string> linuxHost(std::string_view path) {
  std::string win = "C:" + std::string(path);
  std::replace(win.begin(), win.end(), '/', '\\');
  auto host = platform::volumes().toHost(win);
  if (!host) return std::nullopt;
  return *host;
}

// Follows symbolic links. On false the contents of st must not be used.
bool statOf(std::string_view path, struct stat& st) {
  auto host = linuxHost(path);
  return host && ::stat(host->c_str(), &st) == 0;
}

// Answers a pointer into v, or null as soon as a step is absent or its parent is not an object.
// The pointer is good for as long as v lives unchanged.
const bj::value* at(const bj::value& v, std::initializer_list<std::string_view> path) {
  const bj::value* cur = &v;
  for (auto k : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().if_contains(k);
    if (!cur) return nullptr;
  }
  return cur;
}

// An absent member, a null and a value of another kind all read as "", which the fallbacks in
// readOne rely on.
std::string textAt(const bj::value& v, std::initializer_list<std::string_view> path) {
  const bj::value* x = at(v, path);
  return x && x->is_string() ? std::string(x->get_string()) : "";
}

// The text must be one JSON value; anything but white space after it is an error.
base::Result<bj::value> decode(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return base::fail(ec.message());
  return v;
}

const bj::array* listAt(const bj::value& v, std::string_view member) {
  const bj::value* x = at(v, {member});
  return x && x->is_array() ? &x->get_array() : nullptr;
}

// Takes what it finds and leaves the rest at the defaults, so the id can be empty. No value comes
// back only when v is not an object.
std::optional<criInspect> inspectOf(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  criInspect r;
  if (const bj::value* pid = at(v, {"info", "pid"}); pid && pid->is_int64()) r.pid = pid->get_int64();
  if (const bj::value* p = at(v, {"info", "config", "linux", "security_context", "privileged"}); p && p->is_bool()) {
    r.privileged = p->get_bool();
  }
  r.id = textAt(v, {"status", "id"});
  if (const bj::value* ms = at(v, {"status", "mounts"}); ms && ms->is_array()) {
    for (const auto& m : ms->get_array()) {
      criInspect::mount mt;
      mt.containerPath = textAt(m, {"containerPath"});
      mt.hostPath = textAt(m, {"hostPath"});
      if (const bj::value* ro = at(m, {"readonly"}); ro && ro->is_bool()) mt.readonly = ro->get_bool();
      r.mounts.push_back(std::move(mt));
    }
  }
  return r;
}

std::string cutInvalid(std::string_view s) { return base::toValidUTF8(s); }

}  // namespace

// Answers the path as listed, not its host form, because run does that mapping itself. The order
// of the list is the order of preference, and directories are passed over.
std::string firstExisting(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st {};
    if (statOf(p, st) && !S_ISDIR(st.st_mode)) return p;
  }
  return "";
}

// Answers standard output on success. Failures are described by the first that applies: the end of
// the context, the program's own error text, or the error of running it.
base::Result<std::string> firewallReader::run(const base::context& ctx, const std::string& program,
                                              const std::vector<std::string>& args) const {
  // A zero or negative timeout means the default of 15 seconds, not no limit.
  base::duration limit = timeout > base::duration::zero() ? timeout : kDefaultCommandTime;
  auto [runCtx, cancel] = base::context::withTimeout(ctx, limit);
  struct cancelAtEnd {
    base::cancelFn fn;
    // Releases the timed context on each way out of the method, early returns included.
    ~cancelAtEnd() { fn(); }
  } stop{cancel};
  auto host = linuxHost(program);
  // If the volume map has no answer, the program path is used as it was given.
  auto cmd = newChild(runCtx, host ? *host : program, args);
  auto out = std::make_shared<cappedBuffer>();
  out->max = kMostCommandOutput;
  auto errBuf = std::make_shared<cappedBuffer>();
  errBuf->max = kMostCommandError;
  // The sinks share ownership of the buffers, so the buffers stay valid for as long as the command
  // holds its sinks.
  cmd->stdoutSink = [out](std::string_view c) { (void)out->Write(c); };
  cmd->stderrSink = [errBuf](std::string_view c) { (void)errBuf->Write(c); };
  auto st = runOwn(*cmd);
  if (!st) {
    // Asked first, since a child ended by the deadline also comes back as a failure and its exit
    // error would hide the cause.
    if (runCtx.done()) return base::fail("timeout after " + base::goDuration(limit));
    std::string_view errText = base::trimSpace(errBuf->buf);
    if (!errText.empty()) return base::fail(boundText(errText, kMostErrorText));
    return base::fail(st.error());
  }
  return std::move(out->buf);
}

// Counts the entries of the "nftables" list that have a "table" member of their own: a list of one
// metainfo entry and two table entries gives 2.
int64_t countNftTables(std::string_view text) {
  auto v = decode(text);
  if (v && v->is_object()) {
    if (const bj::array* list = listAt(*v, "nftables")) {
      int64_t n = 0;
      for (const auto& e : *list) {
        if (e.is_object() && e.as_object().contains("table")) ++n;
      }
      return n;
    }
  }
  // Reached when the text does not parse, as when it was cut at the output cap, or has no such
  // list. The opening brace in the search text keeps out rules that merely name their table, as in
  // "table":"filter".
  int64_t n = 0;
  constexpr std::string_view kTable = "\"table\":{";
  for (size_t i = text.find(kTable); i != std::string_view::npos; i = text.find(kTable, i + kTable.size())) ++n;
  return n;
}

// The two sources are independent: a failure of nft is noted and the legacy tables are still read.
// Index 0 and 1 of procNames, procExists and legacySave belong together.
firewallResult firewallReader::read(const base::context& ctx) const {
  firewallResult r;
  int64_t nftTables = 0;
  if (!nft.empty()) {
    r.tools.push_back("nft");
    auto out = run(ctx, nft, {"-j", "list", "ruleset"});
    if (!out) {
      r.errors.push_back("nft: " + out.error().text());
    } else {
      r.nftOut = std::move(*out);
      // Counts from r.nftOut because the text has just been moved there out of the command's
      // result.
      nftTables = countNftTables(r.nftOut);
    }
  }
  std::vector<std::string> names;
  bool procExists[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    auto host = linuxHost(procNames[i]);
    if (!host) continue;
    std::ifstream in(*host);
    if (!in) continue;
    // Set even for an empty file: it records that the file could be opened, while the names decide
    // whether legacy tables are in use.
    procExists[i] = true;
    std::string line;
    while (std::getline(in, line)) {
      auto t = base::trimSpace(line);
      if (!t.empty()) names.emplace_back(t);
    }
  }
  // With no table names the save programs are not run at all, and their absence is not an error.
  if (!names.empty()) {
    bool ran = false;
    for (int i = 0; i < 2; ++i) {
      if (legacySave[i].empty() || !procExists[i]) continue;
      std::string name = legacySave[i];
      // Shortens the path for the report: "/usr/sbin/iptables-legacy-save" loses its first 10
      // characters, and a path under "/sbin/" its first 6.
      if (name.starts_with("/usr/sbin/")) name = name.substr(10);
      if (name.starts_with("/sbin/")) name = name.substr(6);
      r.tools.push_back(name);
      // Set before the command is run, so a program that fails is reported by its own error and
      // not also as absent.
      ran = true;
      auto out = run(ctx, legacySave[i], {});
      if (!out) {
        r.errors.push_back("legacy: " + out.error().text());
      } else {
        r.legacyOut += *out;
      }
    }
    if (!ran) {
      r.errors.push_back(
          fmt::format("legacy tables [{}] present but no iptables-legacy-save on this host", fmt::join(names, " ")));
    }
  }
  // Names are not merged, so a "filter" table listed in both files counts twice. Two nft tables
  // and three names give 5.
  r.tables = nftTables + static_cast<int64_t>(names.size());
  if (nftTables > 0 && !names.empty()) {
    r.backend = "both";
  } else if (nftTables > 0) {
    r.backend = "nft";
  } else if (!names.empty()) {
    r.backend = "legacy";
  }
  return r;
}

firewallReader defaultFirewallReader(base::duration limit) {
  firewallReader r;
  r.timeout = limit;
  r.nft = firstExisting({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
  r.legacySave[0] = firstExisting({"/usr/sbin/iptables-legacy-save", "/sbin/iptables-legacy-save"});
  r.legacySave[1] = firstExisting({"/usr/sbin/ip6tables-legacy-save", "/sbin/ip6tables-legacy-save"});
  // The plain iptables-save may be the variant that works on nft, whose tables nft would already
  // list. It is therefore tried only where nft was not found, and only for a slot still empty.
  if (r.nft.empty()) {
    if (r.legacySave[0].empty()) r.legacySave[0] = firstExisting({"/usr/sbin/iptables-save", "/sbin/iptables-save"});
    if (r.legacySave[1].empty()) r.legacySave[1] = firstExisting({"/usr/sbin/ip6tables-save", "/sbin/ip6tables-save"});
  }
  return r;
}

criReader defaultCRIReader(base::duration limit) {
  criReader r;
  r.timeout = limit;
  r.exe = firstExisting({"/usr/local/bin/crictl", "/usr/bin/crictl", "/bin/crictl"});
  // k3s carries crictl as a subcommand, so its binary will do when there is no separate one. The
  // flag makes run put "crictl" in front of the arguments.
  if (r.exe.empty()) {
    r.exe = firstExisting({"/usr/local/bin/k3s", "/usr/bin/k3s"});
    r.k3s = !r.exe.empty();
  }
  for (const auto& s : kCRISockets) {
    struct stat st {};
    // Shows that a socket exists, not that a runtime answers on it; a dead one surfaces later as
    // an error of "crictl ps".
    if (statOf(s.path, st) && S_ISSOCK(st.st_mode)) r.endpoints.push_back("unix://" + std::string(s.path));
  }
  // With no socket found the endpoint is not set here, and run leaves the option out when it is
  // empty.
  if (!r.endpoints.empty()) r.endpoint = r.endpoints.front();
  return r;
}

// One shared object handed out by reference, so a caller can put other readers in its place. It
// has no lock here, so change it while no probe is running.
linuxReaders& linuxReaderSeam() {
  static linuxReaders seam;
  return seam;
}

base::Result<std::string> criReader::run(const base::context& ctx, const std::vector<std::string>& args) const {
  std::vector<std::string> all;
  if (k3s) all.emplace_back("crictl");
  if (!endpoint.empty()) {
    all.emplace_back("--runtime-endpoint");
    all.push_back(endpoint);
  }
  all.insert(all.end(), args.begin(), args.end());
  // Borrowed for its run method alone, so both readers have the same caps, default time and error
  // texts.
  firewallReader runner;
  runner.timeout = timeout;
  return runner.run(ctx, exe, all);
}

// An empty endpoint, or one not in the table, is named by the binary: "k3s" for the k3s one,
// otherwise "containerd".
std::string criReader::criRuntime() const {
  for (const auto& s : kCRISockets) {
    if (endpoint == "unix://" + std::string(s.path)) return std::string(s.runtime);
  }
  return k3s ? "k3s" : "containerd";
}

// "CONTAINER_RUNNING" becomes "running"; a state without the prefix is just put in lower case.
std::string criState(std::string_view state) {
  if (state.starts_with("CONTAINER_")) state.remove_prefix(10);
  return base::asciiLower(state);
}

// Accepts a single object, an array of them, or several values one after the other. Reading stops
// at the first value that is broken or cut off, and the records before it are kept.
std::vector<criInspect> parseCRIInspect(std::string_view text) {
  std::vector<criInspect> out;
  bj::stream_parser p;
  while (true) {
    size_t skip = 0;
    while (skip < text.size() &&
           (text[skip] == ' ' || text[skip] == '\n' || text[skip] == '\r' || text[skip] == '\t')) {
      ++skip;
    }
    // Leaves the value's first character at the front, which the test for "[" below depends on.
    text.remove_prefix(skip);
    if (text.empty()) break;
    p.reset();
    boost::system::error_code ec;
    // write_some stops at the end of one value and tells how much it used, where write would treat
    // the next value as an error.
    size_t used = p.write_some(text.data(), text.size(), ec);
    // The end of the text is what completes a bare number; for an unclosed object finish sets the
    // error instead.
    if (!ec && !p.done()) p.finish(ec);
    if (ec || !p.done()) break;
    bj::value v = p.release();
    // Must be read before the prefix is removed, as afterwards text begins with what follows the
    // value.
    bool list = text[0] == '[';
    text.remove_prefix(used);
    if (list) {
      if (!v.is_array()) continue;
      for (const auto& e : v.get_array()) {
        if (auto r = inspectOf(e)) out.push_back(std::move(*r));
      }
    } else if (auto r = inspectOf(v); r && !r->id.empty()) {
      out.push_back(std::move(*r));
    }
  }
  return out;
}

// Without a container list there is nothing to report, so a failed "ps" ends the work. Failures of
// "pods" and "inspect" only add an error, and the rows are built with less detail.
criResult criReader::readOne(const base::context& ctx) const {
  criResult r;
  r.runtime = criRuntime();
  if (exe.empty()) {
    r.missing = true;
    r.errors.emplace_back("no crictl and no k3s binary on this host");
    return r;
  }
  r.backend = std::string(base::trimSpace(exe + " " + endpoint));
  auto ps = run(ctx, {"ps", "-a", "-o", "json"});
  if (!ps) {
    r.errors.push_back("crictl ps: " + ps.error().text());
    return r;
  }
  // Kept before it is decoded. Its presence later tells runCRIProbe that the runtime did answer,
  // which makes a failure partial.
  r.listing = *ps;
  auto listed = decode(*ps);
  if (!listed) {
    r.errors.push_back("crictl ps: " + listed.error().text());
    return r;
  }
  // Pointers into the decoded list, which must stay alive and unchanged until the rows are built.
  std::vector<const bj::value*> containers;
  if (const bj::array* list = listAt(*listed, "containers")) {
    for (const auto& c : *list) containers.push_back(&c);
  }
  // Sorting by id makes the rows, and the choice of containers kept under the cap, independent of
  // the order crictl prints.
  std::stable_sort(containers.begin(), containers.end(),
                   [](const bj::value* a, const bj::value* b) { return textAt(*a, {"id"}) < textAt(*b, {"id"}); });
  // Taken before the cut: with 600 containers the count says 600 while 512 are inspected and
  // listed.
  r.count = static_cast<int64_t>(containers.size());
  if (containers.size() > kMostContainers) {
    containers.resize(kMostContainers);
    r.truncated = true;
  }
  std::map<std::string, std::pair<std::string, std::string>> pods;
  auto podOut = run(ctx, {"pods", "-o", "json"});
  if (!podOut) {
    r.errors.push_back("crictl pods: " + podOut.error().text());
  } else if (auto pv = decode(*podOut); !pv) {
    r.errors.push_back("crictl pods: " + pv.error().text());
  } else if (const bj::array* items = listAt(*pv, "items")) {
    for (const auto& p : *items) {
      pods[textAt(p, {"id"})] = {textAt(p, {"metadata", "name"}), textAt(p, {"metadata", "namespace"})};
    }
  }
  std::map<std::string, criInspect> inspected;
  if (!containers.empty()) {
    std::vector<std::string> args{"inspect", "-o", "json"};
    for (const auto* c : containers) args.push_back(textAt(*c, {"id"}));
    auto ins = run(ctx, args);
    if (!ins) {
      r.errors.push_back("crictl inspect: " + ins.error().text());
    } else {
      // std::move is only a cast, so rec.id is still whole when the key is looked up. A repeated
      // id keeps its last record.
      for (auto& rec : parseCRIInspect(*ins)) inspected[rec.id] = std::move(rec);
      if (inspected.empty()) r.errors.emplace_back("crictl inspect: no container in the output");
    }
  }
  for (const auto* c : containers) {
    std::string id = textAt(*c, {"id"});
    probeRow row;
    row["id"] = id;
    row["name"] = textAt(*c, {"metadata", "name"});
    if (row["name"].empty()) row["name"] = textAt(*c, {"labels", "io.kubernetes.container.name"});
    row["image"] = textAt(*c, {"image", "userSpecifiedImage"});
    if (row["image"].empty()) row["image"] = textAt(*c, {"imageRef"});
    if (row["image"].empty()) row["image"] = textAt(*c, {"image", "image"});
    row["state"] = criState(textAt(*c, {"state"}));
    // If the pod list failed or lacks this sandbox, the Kubernetes labels on the container supply
    // the pod and namespace.
    if (auto p = pods.find(textAt(*c, {"podSandboxId"})); p != pods.end()) {
      row["pod"] = p->second.first;
      row["namespace"] = p->second.second;
    } else {
      row["pod"] = textAt(*c, {"labels", "io.kubernetes.pod.name"});
      row["namespace"] = textAt(*c, {"labels", "io.kubernetes.pod.namespace"});
    }
    row["runtime"] = r.runtime;
    // Defaults for a container that inspect did not describe, so "0" here can also mean that the
    // setting was not read.
    row["privileged"] = "0";
    row["pid"] = "";
    row["mount_source"] = "";
    row["mount_dest"] = "";
    row["rw"] = "";
    auto ins = inspected.find(id);
    if (ins != inspected.end()) {
      row["privileged"] = ins->second.privileged ? "1" : "0";
      if (ins->second.pid > 0) row["pid"] = std::to_string(ins->second.pid);
    }
    if (ins != inspected.end() && !ins->second.mounts.empty()) {
      // One row per mount, alike except for the three mount columns: a container with three mounts
      // gives three rows, and one with none gives a single row with those columns empty.
      for (const auto& m : ins->second.mounts) {
        probeRow mr = row;
        mr["mount_source"] = m.hostPath;
        mr["mount_dest"] = m.containerPath;
        mr["rw"] = m.readonly ? "0" : "1";
        r.rows.push_back(std::move(mr));
        if (r.rows.size() >= kMostCRIRows) {
          r.truncated = true;
          return r;
        }
      }
    } else {
      r.rows.push_back(std::move(row));
      if (r.rows.size() >= kMostCRIRows) {
        r.truncated = true;
        return r;
      }
    }
  }
  return r;
}

// Each socket is read by a copy of this reader with its endpoint changed; the rest, such as the
// program and timeout, is shared. A host with two runtimes thus gets one joined result with a
// runtime such as "containerd,cri-o".
criResult criReader::read(const base::context& ctx) const {
  if (endpoints.size() <= 1) return readOne(ctx);
  criResult all;
  std::vector<std::string> runtimes, backends;
  for (const auto& ep : endpoints) {
    criReader one = *this;
    one.endpoint = ep;
    criResult r = one.readOne(ctx);
    all.rows.insert(all.rows.end(), r.rows.begin(), r.rows.end());
    all.count += r.count;
    // Stays unset when no endpoint gave a listing, so the difference between no answer and an
    // empty list survives the joining.
    if (r.listing) all.listing = all.listing.value_or("") + *r.listing + "\n";
    runtimes.push_back(r.runtime);
    if (!r.backend.empty()) backends.push_back(r.backend);
    all.errors.insert(all.errors.end(), r.errors.begin(), r.errors.end());
    all.truncated = all.truncated || r.truncated;
    all.missing = all.missing || r.missing;
    // Once the rows are full the remaining sockets are not asked, and the count and runtime names
    // then cover only those read.
    if (all.rows.size() >= kMostCRIRows) {
      all.rows.resize(kMostCRIRows);
      all.truncated = true;
      break;
    }
  }
  all.runtime = fmt::format("{}", fmt::join(runtimes, ","));
  all.backend = fmt::format("{}", fmt::join(backends, ","));
  return all;
}

void runCRIProbe(probeRun& run) {
  const probeDef& p = *run.probe;
  // The timeout applies to each command, not to the probe as a whole; one endpoint can need three
  // commands.
  criReader reader = linuxReaderSeam().cri(std::chrono::milliseconds(p.output.timeout_ms));
  criResult r = reader.read(run.ctx);
  // Records the raw listing, so the revision does not depend on how the rows are built or masked.
  auto [revision, changedAt] = run.recordOutput(r.listing.value_or(""));
  bj::object data{{"exit_code", 0},
                  {"runtime", r.runtime},
                  {"backend", r.backend},
                  {"count", r.count},
                  {"revision", revision},
                  {"changed_at", changedAt},
                  {"rows", maskProbeRows(run.b, r.rows)}};
  std::string status = "ok", reason;
  if (r.truncated) {
    data["truncated"] = true;
    status = "partial";
    reason = "quota_exceeded";
  }
  // Runs after the truncation check and overrides its status and reason; the "truncated" member
  // still tells of the cut. A missing program is "not_found", a failure after a listing is
  // "partial", and one without a listing is "error".
  if (!r.errors.empty()) {
    for (const auto& e : r.errors) run.b.errorf(e);
    data["exit_code"] = 1;
    if (r.missing) {
      status = "error";
      reason = "not_found";
    } else {
      status = r.listing ? "partial" : "error";
      reason = "source_unreadable";
    }
  }
  run.finishProbe(status, reason, std::move(data));
}

void runFirewallProbe(probeRun& run) {
  const probeDef& p = *run.probe;
  firewallReader reader = linuxReaderSeam().firewall(std::chrono::milliseconds(p.output.timeout_ms));
  firewallResult r = reader.read(run.ctx);
  bj::array tools;
  for (const auto& t : r.tools) tools.emplace_back(t);
  bj::object data{{"exit_code", 0}, {"backend", r.backend}, {"tables", r.tables}, {"tools", std::move(tools)}};
  // A max_bytes below 1 or above 1,048,576 is replaced by that ceiling.
  int64_t bound =
      p.output.max_bytes >= 1 && p.output.max_bytes <= kMostFirewallBytes ? p.output.max_bytes : kMostFirewallBytes;
  std::string status = "ok", reason;
  if (static_cast<int64_t>(r.nftOut.size() + r.legacyOut.size()) > bound) {
    // The nft text is served first and the legacy text gets the remainder. With a bound of 1000,
    // 800 and 500 bytes are cut to 800 and 200; an nft text of 1200 leaves none for legacy.
    size_t nftKeep = std::min(r.nftOut.size(), static_cast<size_t>(bound));
    r.nftOut.resize(nftKeep);
    r.legacyOut.resize(std::min(r.legacyOut.size(), static_cast<size_t>(bound) - nftKeep));
    data["truncated"] = true;
    status = "partial";
    reason = "quota_exceeded";
  }
  // Comes after the cut, so the recorded output is what fits the bound and a change beyond it is
  // not seen.
  auto [revision, changedAt] = run.recordOutput(r.nftOut + r.legacyOut);
  data["revision"] = revision;
  data["changed_at"] = changedAt;
  // The cut counts bytes and may fall inside a UTF-8 character, so the text is made valid before
  // it is masked.
  data["stdout"] = mask::Blob(run.b.o, cutInvalid(r.nftOut));
  data["legacy"] = mask::Blob(run.b.o, cutInvalid(r.legacyOut));
  if (!r.errors.empty()) {
    for (const auto& e : r.errors) run.b.errorf(e);
    data["exit_code"] = 1;
    reason = "source_unreadable";
    // Text from either source makes the result partial; an error with no text at all makes it an
    // error. Both replace a status set by truncation.
    status = r.nftOut.empty() && r.legacyOut.empty() ? "error" : "partial";
  }
  run.finishProbe(status, reason, std::move(data));
}

}  // namespace halvarine::agent
