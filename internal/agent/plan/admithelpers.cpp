/*
 * Checks the sources of a plan before they are used, without contacting a registry, port or
 * database. Each admission function runs its tests in order and returns at the first failure with
 * a code and a text, or an empty reason when nothing objects. Registry keys go through
 * splitRegistryPath, then regKeyPattern, whose error text becomes the reason. The tables are
 * function-local statics that are not changed after their first use, so calls share no other
 * state.
 */
#include "internal/agent/plan/admithelpers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "internal/base/text.h"

namespace halvarine::agent {

namespace {

// Short names map to themselves, so one lookup both recognises a hive and normalises its spelling.
const std::map<std::string, std::string, std::less<>>& hiveAliases() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"HKEY_LOCAL_MACHINE", "HKLM"},  {"HKLM", "HKLM"}, {"HKEY_CURRENT_USER", "HKCU"}, {"HKCU", "HKCU"},
      {"HKEY_USERS", "HKU"},           {"HKU", "HKU"},   {"HKEY_CLASSES_ROOT", "HKCR"}, {"HKCR", "HKCR"},
      {"HKEY_CURRENT_CONFIG", "HKCC"}, {"HKCC", "HKCC"},
  };
  return m;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& sampleProtocols() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> m = {
      {"nginx_status", {"http", "https"}},
      {"apache_status", {"http", "https"}},
      {"haproxy_stats", {"http", "https", "unix"}},
      {"phpfpm_status", {"http", "https", "fcgi"}},
      {"port_stats", {"tcp"}},
  };
  return m;
}

bool hasWild(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Accepts 1 to 40 characters, starting with a lower-case letter: "http_2xx" passes, "2xx" does
// not. The empty test must come first because n[0] is read right after it.
bool counterName(std::string_view n) {
  if (n.empty() || n.size() > 40 || n[0] < 'a' || n[0] > 'z') return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::set<std::string> groupNames(const RE2& re) {
  std::set<std::string> out;
  for (const auto& [name, index] : re.NamedCapturingGroups()) {
    if (!name.empty()) out.insert(name);
  }
  return out;
}

// RE2 logs patterns it cannot parse by default. Callers here test ok() themselves, so a bad
// pattern from a plan need not reach the log.
RE2::Options quietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

// Turns "hklm/Software/Foo/" into hive "HKLM" and subkey "Software\Foo". Slashes are unified
// first, since the hive is cut at the first backslash. A bare hive gives an empty subkey, and an
// unknown hive gives nullopt.
std::optional<registryPath> splitRegistryPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::string_view t = base::trimSpace(p);
  size_t cut = t.find('\\');
  std::string_view hive = t.substr(0, cut);
  std::string_view sub = cut == std::string_view::npos ? std::string_view() : t.substr(cut + 1);
  auto it = hiveAliases().find(base::toUpper(hive));
  if (it == hiveAliases().end()) return std::nullopt;
  if (sub.find("\\..") != std::string_view::npos) return std::nullopt;
  while (!sub.empty() && sub.front() == '\\') sub.remove_prefix(1);
  while (!sub.empty() && sub.back() == '\\') sub.remove_suffix(1);
  // The subkey is copied because sub is a view into the local string p.
  return registryPath{it->second, std::string(sub)};
}

// Splits off the last key name, the only place a wildcard may stand. "HKLM\Software\Foo*" yields
// parent "HKLM\Software", name "Foo*" and true; "HKLM\Software" yields "HKLM", "Software" and
// false. "HKLM\Foo*" is refused, as it would match directly under the hive.
base::Result<registryKeyPattern> regKeyPattern(std::string_view key) {
  auto rp = splitRegistryPath(key);
  if (!rp) return base::fail(fmt::format("registry key {} is not a registry path", key));
  size_t cut = rp->subkey.rfind('\\');
  if (cut == std::string::npos) {
    if (hasWild(rp->subkey)) {
      return base::fail(fmt::format("registry key {}: a pattern directly under the hive is not evaluated", key));
    }
    return registryKeyPattern{rp->hive, rp->subkey, false};
  }
  std::string parent = rp->subkey.substr(0, cut);
  if (hasWild(parent)) {
    return base::fail(fmt::format("registry key {}: a pattern (* ?) is allowed in the last key name only", key));
  }
  std::string last = rp->subkey.substr(cut + 1);
  bool pattern = hasWild(last);
  return registryKeyPattern{rp->hive + "\\" + parent, std::move(last), pattern};
}

reason regAccessAdmission(const planSource& s) {
  if (s.keys.empty()) return {"invalid_value", "registry source without keys"};
  if (s.keys.size() > 16) {
    return {"invalid_value", fmt::format("effective_access names {} registry keys; at most {}", s.keys.size(), 16)};
  }
  if (s.recursive) {
    return {"invalid_value", "effective_access over a registry source does not descend into subkeys (recursive)"};
  }
  // The parsed pattern is dropped here; only its success counts, and the first bad key decides the
  // reason.
  for (const auto& k : s.keys) {
    if (auto r = regKeyPattern(k); !r) return {"invalid_value", r.error().text()};
  }
  return {};
}

reason localProbeAdmission(const planSource& s) {
  // A non-empty socket lifts the port range check, so the port may then stay 0.
  if ((s.port < 1 || s.port > 65535) && s.socket.empty()) return {"invalid_value", fmt::format("port {}", s.port)};
  static const std::set<std::string, std::less<>> protocols = {"", "tcp", "tls", "fcgi", "http", "unix", "https"};
  if (!protocols.contains(s.protocol)) return {"invalid_value", "protocol " + s.protocol};
  // In an HTTP request line a space ends the path and a line break ends the line, so neither may
  // appear in it.
  if (s.http_path.size() > 256 || s.http_path.find_first_of(" \r\n") != std::string::npos) {
    return {"invalid_value", "http_path"};
  }
  if (!s.address.empty()) {
    unsigned char buf[16];
    // Only IPv4 or IPv6 literals parse, so no name lookup is needed. The 16 bytes hold the larger
    // of the two, an IPv6 address.
    if (inet_pton(AF_INET, s.address.c_str(), buf) != 1 && inet_pton(AF_INET6, s.address.c_str(), buf) != 1) {
      return {"invalid_value", "address must be an IP address of this server, not a name"};
    }
  }
  // An empty protocol passes the list above but does not count as http here, so a body needs the
  // protocol spelled out.
  if (s.body && s.protocol != "http" && s.protocol != "https") {
    return {"invalid_value", "body needs protocol http or https"};
  }
  return {};
}

reason sampleAdmission(const planSource& s, std::string_view platform) {
  if (s.sample.empty()) return {};
  // This sample depends on the probe, not on a protocol, and has no entry in sampleProtocols. It
  // must be settled before the lookup, which would report it as a missing capability.
  if (s.sample == "db_status") {
    bool db = s.kind == "probe" && (s.probe_id == "win.pg_query" || s.probe_id == "win.mssql_query" ||
                                    s.probe_id == "win.mysql_query" || s.probe_id.starts_with("linux.db_query_"));
    if (!db) return {"invalid_value", "sample db_status is read from a local database query"};
    return {};
  }
  auto it = sampleProtocols().find(s.sample);
  if (it == sampleProtocols().end()) return {"capability_missing", "sample reader " + s.sample};
  // This agent reads no port statistics on Windows.
  if (s.sample == "port_stats") {
    return {"capability_missing", "sample reader port_stats on " + std::string(platform)};
  }
  const auto& ps = it->second;
  // An empty protocol is in none of the lists, so a source with such a sample must name its
  // protocol.
  if (std::find(ps.begin(), ps.end(), s.protocol) == ps.end()) {
    return {"invalid_value", fmt::format("sample {} is read over {}", s.sample, fmt::join(ps, ", "))};
  }
  return {};
}

// Checks the counters of a filter; a missing filter or an empty list passes. With fieldsAllowed
// set, by may hold any name, otherwise it must be a named group of the counter's own regex or of
// filter.regex.
reason countReason(const std::optional<planFilter>& f, bool fieldsAllowed) {
  if (!f || f->count.empty()) return {};
  if (f->count.size() > 8) return {"quota_exceeded", fmt::format("filter.count names more than {} counters", 8)};
  std::set<std::string> itemGroups;
  if (!f->regex.empty()) {
    RE2 re(f->regex, quietOptions());
    // A filter.regex that does not compile is not reported here. It just contributes no groups, so
    // a by that relies on it is refused below.
    if (re.ok()) itemGroups = groupNames(re);
  }
  std::set<std::string> seen;
  for (const auto& c : f->count) {
    // The name is inserted only once its form is valid, and a failed insert reveals a duplicate.
    if (!counterName(c.name) || !seen.insert(c.name).second) {
      return {"invalid_value", "filter.count: name " + c.name + " is not a unique lower-case identifier"};
    }
    if (c.regex.size() > 512) return {"quota_exceeded", "filter.count " + c.name + ": regex longer than 512 bytes"};
    // Rebuilt for each counter, so by cannot refer to a group from another counter's regex.
    std::set<std::string> own;
    if (!c.regex.empty()) {
      RE2 re(c.regex, quietOptions());
      if (!re.ok()) return {"invalid_value", "filter.count " + c.name + ": " + re.error()};
      own = groupNames(re);
    }
    if (!c.by.empty() && !fieldsAllowed && !own.contains(c.by) && !itemGroups.contains(c.by)) {
      return {"invalid_value", "filter.count " + c.name + ": by names " + c.by +
                                   ", which is not a named group of its regex or of filter.regex"};
    }
  }
  return {};
}

}  // namespace halvarine::agent
