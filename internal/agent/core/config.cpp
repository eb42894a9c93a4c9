/*
 * Reads, checks and rewrites the agent's line-based settings file, and keeps a second copy of the
 * last contents that loaded. Loading reads the whole file, refuses it if accounts other than
 * administrators could change it, then parses line by line into a Config and stops at the first
 * error. Writing goes the other way: the existing text is edited line by line so that notes and
 * order survive, and the result must pass the same parser before it replaces the file. Both
 * directions classify lines with confLine, so they agree on what counts as a setting. Installer
 * answers from the registry enter through the same update path, and a failed load falls back to
 * the accepted copy.
 */
#include "internal/agent/core/config.h"

#include "internal/store/crashpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/agent/core/access.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"
#include "internal/platform/principals.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {

using base::Error;
using base::fail;
using base::Result;
using base::Status;

namespace {

std::string_view trim(std::string_view s) { return base::trimSpace(s); }
std::string lower(std::string_view s) { return base::toLower(s); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Gate for both parsing and rewriting: a setting whose key is not listed here is refused, and a
// commented line with such a key is treated as plain prose. A key added here also needs a branch
// in storeValue, because that function reports success for a key it does not match and the value
// would be dropped silently.
const std::vector<std::string_view> kKeys = {
    "enroll",
    "server",
    "port",
    "token",
    "fingerprint",
    "channel",
    "poll_interval_s",
    "osquery_path",
    "tags",
    "dev",
    "profile_keys",
    "buffer_max_mb",
    "osquery_query_timeout_s",
    "probe_concurrency",
    "proxy",
    "source_ip",
};

bool knownKey(std::string_view k) { return std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end(); }

// A value that would end its line early, or that a writer cannot put on one line.
bool breaksLine(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Empty items vanish, so "a, ,b" gives "a" and "b". The loop condition includes i == v.size() to
// allow a last pass after a trailing comma; the last item sets i to size + 1, which ends the loop.
std::vector<std::string> splitList(std::string_view v) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    auto item = trim(v.substr(i, j - i));
    if (!item.empty()) out.emplace_back(item);
    i = j + 1;
  }
  return out;
}

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> parseInt(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // Digits are checked before from_chars because it stops quietly at the first foreign character:
  // "80x" would otherwise read as 80. A lone sign fails here as well, since nothing is left after
  // it.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // ec catches what does not fit in 64 bits, and the second test catches magnitudes above
  // INT64_MAX, so the negation below cannot overflow. The smallest int64_t value is refused as a
  // consequence.
  if (ec != std::errc() || n > uint64_t(INT64_MAX)) return std::nullopt;
  return neg ? -int64_t(n) : int64_t(n);
}

// inet_pton needs a terminated string, hence the copy, and 16 bytes hold either address family. A
// NUL inside the value would cut the check short; ParseConfig refuses such values before they get
// here.
bool isIP(std::string_view v) {
  std::string s(v);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<std::string> readWhole(const std::string& path) {
  return base::readBounded(hostPath(path), base::kStateFileMax, path);
}

std::string quote(std::string_view s) { return base::goQuote(s); }

// A refusal quotes at most the start of what the administrator wrote: a line may be huge, or hold
// a token or a password that must not reach the log, the status or a support report.
constexpr size_t kQuotedMax = 24;
std::string quoteShort(std::string_view s) {
  if (s.size() <= kQuotedMax) return quote(s);
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut does not split a character. If
  // a two-byte character occupies bytes 23 and 24, s[24] is a continuation byte and the cut moves
  // to 23. Reading s[24] is in range because the string is longer than that.
  size_t n = kQuotedMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return quote(s.substr(0, n)) + "\u2026";
}

std::string numberMessage(int line, std::string_view key, std::string_view v, int64_t lo, int64_t hi) {
  return fmt::format("line {}: {} = {} is not a number between {} and {}", line, key, quoteShort(v), lo, hi);
}

// Checks and stores one value; the refusal text on failure.
std::optional<std::string> storeValue(Config& c, int line, const std::string& key, const std::string& v) {
  // The field is assigned after the range test, so a refused number leaves the default in place.
  // The limits passed by each branch also guarantee that the narrowing to int loses nothing.
  auto number = [&](int& field, int64_t lo, int64_t hi) -> std::optional<std::string> {
    auto n = parseInt(v);
    if (!n || *n < lo || *n > hi) return numberMessage(line, key, v, lo, hi);
    field = int(*n);
    return std::nullopt;
  };
  if (key == "server")
    c.Server = v;
  else if (key == "port")
    return number(c.Port, 1, 65535);
  else if (key == "fingerprint")
    c.Fingerprint = v;
  else if (key == "token")
    c.Token = v;
  else if (key == "enroll")
    c.Enroll = v;
  else if (key == "proxy") {
    if (lower(v) == "none")
      c.Proxy = "";
    else if (startsWith(lower(v), "http://"))
      c.Proxy = v;
    else
      return fmt::format("line {}: proxy = {}: write http://host:port, or none", line, quoteShort(v));
  } else if (key == "source_ip") {
    if (!isIP(v)) return fmt::format("line {}: source_ip = {} is not an IP address", line, quoteShort(v));
    c.SourceIP = v;
  } else if (key == "channel") {
    // The comparison is exact, unlike proxy and dev: "Poll" is refused.
    if (v != "websocket" && v != "poll")
      return fmt::format("line {}: channel = {}: write websocket or poll", line, quoteShort(v));
    c.Channel = v;
  } else if (key == "tags")
    c.Tags = splitList(v);
  else if (key == "poll_interval_s")
    return number(c.PollIntervalSec, 1, 86400);
  else if (key == "buffer_max_mb")
    return number(c.BufferMaxMB, 1, 1048576);
  else if (key == "osquery_path")
    c.OsqueryPath = v;
  else if (key == "osquery_query_timeout_s")
    return number(c.OsqueryQueryTimeoutSec, 1, 86400);
  else if (key == "probe_concurrency")
    return number(c.ProbeConcurrency, 1, 64);
  else if (key == "dev") {
    std::string l = lower(v);
    if (l == "1" || l == "yes" || l == "true")
      c.Dev = true;
    else if (l == "0" || l == "no" || l == "false")
      c.Dev = false;
    else
      return fmt::format("line {}: dev = {}: write true or false", line, quoteShort(v));
  } else if (key == "profile_keys")
    c.ProfileKeys = splitList(v);
  return std::nullopt;
}

// Drops a UTF-8 byte order mark, which would otherwise become part of the first key, and turns CR
// LF into LF. A CR without LF is kept on purpose so that ParseConfig can detect it. Text that ends
// in a line break yields a final empty line, and empty input yields one empty line, so the result
// is never empty.
std::vector<std::string> splitLines(std::string_view data) {
  if (startsWith(data, "\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size(); i++) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text += data[i];
  }
  std::vector<std::string> lines;
  size_t i = 0;
  for (;;) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

// The commented settings are also slots for UpdateConfig, which turns the first matching one into
// a live line and so keeps it under its explanation. Prose may contain "=" as long as the text
// before it is not a known key: "One setting per line:  name" is not, so that line stays a note.
const char* const kTemplate[] = {
    "# KYV Halvarine Server Agent - settings",
    "#",
    "# One setting per line:  name = value      Lines that start with # are notes.",
    "# The agent reads this file again within a few seconds after it is saved; no restart is needed.",
    "# See what the agent made of it with:  halvarine-agent status",
    "# While no server is set the agent waits and sends nothing.",
    "",
    "# Address of the KYV centre this server reports to (name or IP address).",
    "#server = kyv.example.com",
    "",
    "# Port of the KYV centre (443 when the line is missing).",
    "#port = 443",
    "",
    "# Certificate fingerprint of the KYV centre, as shown in its management screen. Without it the agent trusts",
    "# the certificate it sees on first contact.",
    "#fingerprint =",
    "",
    "# Enrolment token from the KYV administrator. Needed only when the centre asks for one; not used again",
    "# after enrolment and may be removed then.",
    "#token =",
    "",
    "# Proxy towards the KYV centre: http://host:port, or none to never use a proxy.",
    "# Without this line the system's proxy setting is used.",
    "#proxy = http://proxy.example.com:8080",
    "",
    "# Local IP address the connection leaves from. Only for a server with several addresses whose firewall",
    "# lets just one of them out; otherwise leave it to the operating system.",
    "#source_ip = 192.168.1.10",
};

std::string templateText() {
  std::string out;
  for (const char* l : kTemplate) out += std::string(l) + "\r\n";
  return out;
}

std::string trimmedString(const platform::regKey& key, std::string_view name) {
  auto v = key.stringValue(name);
  return v ? std::string(trim(*v)) : std::string();
}

// A SID that cannot be decoded counts as not administrative, which makes configExposed lean
// towards refusing the file.
bool isAdministrative(const uint8_t* sid) {
  auto s = platform::securityId::fromBytes(sid, platform::sidLength(sid, 68));
  return s && (*s == platform::wellknown::system() || *s == platform::wellknown::administrators());
}

}  // namespace

const std::vector<std::string_view>& configKeys() { return kKeys; }

// Compares exactly, so the key must already be in lower case, as confLine delivers it.
bool isConnectionKey(std::string_view key) {
  return key == "enroll" || key == "server" || key == "port" || key == "token" || key == "fingerprint" ||
         key == "proxy" || key == "source_ip";
}

// The separator is chosen from the directory's own form, not from the platform the code runs on: a
// backslash anywhere or a drive letter selects '\\'. "C:" gives "C:\agent.conf", "/var/x/" gives
// "/var/x/agent.conf" without doubling the slash, and an empty directory gives the bare name.
std::string dataFile(const std::string& dataDir, std::string_view name) {
  bool windows = dataDir.find('\\') != std::string::npos ||
                 (dataDir.size() >= 2 && dataDir[1] == ':' && std::isalpha(uint8_t(dataDir[0])));
  char sep = windows ? '\\' : '/';
  std::string out = dataDir;
  if (!out.empty() && out.back() != sep) out += sep;
  return out + std::string(name);
}

// Callers keep the agent's form of a path for messages and convert it just before a file call. A
// path without a host mapping is used unchanged.
std::string hostPath(const std::string& path) {
  auto host = platform::volumes().toHost(path);
  return host ? *host : path;
}

// Creates the data directory and its missing parents, owner-only like every other writer's.
Status ensureDataDir(const std::string& dir) {
  std::string host = hostPath(dir);
  std::string cur;
  size_t i = 0;
  // Each pass creates one longer prefix: "/a/b" gives "", "/a" and "/a/b". The empty prefix before
  // the leading slash is skipped, and EEXIST is accepted because the upper levels normally exist
  // already.
  while (i <= host.size()) {
    size_t j = host.find('/', i);
    if (j == std::string::npos) j = host.size();
    cur = host.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(Error::path("mkdir", dir, errno));
    i = j + 1;
  }
  return base::ok();
}

std::string configPath(const std::string& dataDir) { return dataFile(dataDir, "agent.conf"); }
std::string acceptedPath(const std::string& dataDir) { return dataFile(dataDir, "agent.conf.accepted"); }

// Sorts a raw line into three outcomes: blank or prose (neither flag set), a commented-out known
// setting, or a setting. Anything not blank and not starting with '#' or ';' is a setting, even
// without "=" or with an unknown key; refusing those is left to ParseConfig. Notes after a value
// are not recognised, so "port = 443 # web" has the value "443 # web" and fails as a number.
confLineFields confLine(std::string_view raw) {
  confLineFields out;
  std::string_view line = trim(raw);
  if (line.empty()) return out;
  if (line[0] == '#' || line[0] == ';') {
    std::string_view rest = trim(line.substr(1));
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return out;
    std::string key = lower(trim(rest.substr(0, eq)));
    if (!knownKey(key)) return out;
    out.key = std::move(key);
    out.value = std::string(trim(rest.substr(eq + 1)));
    out.commented = true;
    return out;
  }
  out.setting = true;
  // Splits at the first "=", so a value may itself contain "=", as encoded tokens often do.
  size_t eq = line.find('=');
  std::string_view keyPart = eq == std::string_view::npos ? line : line.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
  // Removes one matching pair of quotes and does not trim again, so quotes preserve outer spaces.
  // The length test stops a single quote character from counting as both ends.
  if (value.size() >= 2 &&
      ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
    value = value.substr(1, value.size() - 2);
  out.key = lower(trim(keyPart));
  out.value = std::string(value);
  return out;
}

Result<Config> ParseConfig(std::string_view data) {
  if (data.size() >= 2 && (startsWith(data, "\xFF\xFE") || startsWith(data, "\xFE\xFF")))
    return fail("the file is saved as UTF-16; save it as plain text (UTF-8)");
  Config c;
  std::map<std::string, int> seen;
  auto lines = splitLines(data);
  for (size_t i = 0; i < lines.size(); i++) {
    int n = int(i + 1);
    confLineFields cl = confLine(lines[i]);
    // Lines ended by CR alone read as one long note here, and every setting in them would be
    // silently lost: the file is refused instead.
    if (!cl.setting && base::trimSpace(lines[i]).find('\r') != std::string::npos)
      return fail(fmt::format("line {}: lines end in CR alone; save the file with CR LF or LF line ends", n));
    if (!cl.setting) continue;
    // A line without "=" may be a pasted secret, or the first line of another file: none of it is shown.
    if (lines[i].find('=') == std::string::npos)
      return fail(fmt::format("line {}: the line is not a setting (expected: name = value)", n));
    if (!knownKey(cl.key)) return fail(fmt::format("line {}: unknown setting {}", n, quoteShort(cl.key)));
    if (auto it = seen.find(cl.key); it != seen.end())
      return fail(fmt::format("line {}: {} is set twice (also on line {})", n, quote(cl.key), it->second));
    // Recorded before the empty-value test, so "port =" followed by "port = 8443" is still refused
    // as set twice. An empty value otherwise leaves the default untouched.
    seen[cl.key] = n;
    if (cl.value.empty()) continue;
    // A lone CR or a NUL would be a second line to any other reader and to the next rewrite.
    if (breaksLine(cl.value))
      return fail(fmt::format("line {}: {} = {}: a value may not hold a line break or a zero character", n, cl.key,
                              quoteShort(cl.value)));
    if (auto err = storeValue(c, n, cl.key, cl.value)) return fail(*err);
  }
  return c;
}

// A missing file is a valid state and gives a default Config, while any other read error is
// reported. The access check comes before parsing, so settings from a file that others may change
// are not applied even when they are well formed.
Result<Config> Load(const std::string& dataDir) {
  std::string path = configPath(dataDir);
  auto data = readWhole(path);
  if (!data) {
    if (base::isNotExist(data.error())) return Config{};
    return fail(path, data.error());
  }
  if (std::string why = configExposed(path); !why.empty())
    return fail(fmt::format("{} is not used: {}. Only an administrator may be able to change this file", path, why));
  auto c = ParseConfig(*data);
  if (!c) return fail(path, c.error());
  return c;
}

// Returns the reason for refusing the file, or an empty string when it may be used. Failure to
// read the access list is itself a reason, so doubt ends in refusal.
std::string configExposed(const std::string& path) {
  auto sd = platform::fileSecurity(path);
  if (!sd) return "its access list cannot be read: " + sd.error().text();
  std::string rel = platform::toSelfRelative(*sd);
  const uint8_t* dacl = platform::daclOf(rel);
  if (!dacl) return "it has no access list: everyone may change it";
  constexpr uint32_t kWriting = 0x500D0006;
  // One allowing entry that overlaps the mask in any bit is enough to refuse. Denying entries are
  // skipped, so they do not offset an allowing one.
  for (const auto& e : aceEntries(dacl)) {
    if (e.typ != platform::kAceAccessAllowed || !(e.mask & kWriting) || isAdministrative(e.sid)) continue;
    return trusteeOf(e.sid) + " may change it";
  }
  // The owner may rewrite the access list at any time, whatever the list says now: it must be
  // LocalSystem, Administrators or a member of Administrators.
  if (const uint8_t* owner = platform::ownerOf(rel); owner && !isAdministrative(owner)) {
    auto sid = platform::securityId::fromBytes(owner, platform::sidLength(owner, 68));
    if (!sid || !platform::memberOfAdministrators(*sid))
      return trusteeOf(owner) + " owns it and may change its access list";
  }
  return "";
}

// An empty value removes a setting, a non-empty one sets it, and keys not mentioned keep their
// lines. Keys must be given in lower case because they are looked up against the lowered keys from
// confLine. With no updates and no file, the result is the template.
Status UpdateConfig(const std::string& dataDir, const configUpdates& updates) {
  for (const auto& [k, v] : updates)
    if (breaksLine(k) || breaksLine(v))
      return fail(fmt::format("{} = {}: a value may not hold a line break or a zero character", quote(k), quote(v)));
  std::string path = configPath(dataDir);
  std::string text;
  if (auto data = readWhole(path)) {
    text = std::move(*data);
  } else if (base::isNotExist(data.error())) {
    text = templateText();
  } else {
    return fail(data.error());
  }
  auto lines = splitLines(text);
  std::set<std::string> written;
  std::vector<std::string> kept;
  for (auto& l : lines) {
    confLineFields cl = confLine(l);
    auto it = updates.find(cl.key);
    if (cl.setting && it != updates.end()) {
      // The new value takes the place of the first live line for its key, and later duplicates are
      // dropped. The key is marked as written even when the value is empty.
      if (!it->second.empty() && !written.contains(cl.key)) kept.push_back(cl.key + " = " + it->second);
      written.insert(cl.key);
      continue;
    }
    kept.push_back(std::move(l));
  }
  // Runs after the live lines are done, so a commented example is not activated beside an existing
  // setting. With port = 8443 and no live port line, "#port = 443" becomes "port = 8443"; further
  // commented port lines stay notes because the key is now in written.
  for (auto& l : kept) {
    confLineFields cl = confLine(l);
    if (!cl.commented) continue;
    auto it = updates.find(cl.key);
    if (it == updates.end() || it->second.empty() || written.contains(cl.key)) continue;
    l = cl.key + " = " + it->second;
    written.insert(cl.key);
  }
  while (!kept.empty() && trim(kept.back()).empty()) kept.pop_back();
  // Keys with neither a live nor a commented line go to the end. Trailing blank lines were removed
  // first so that they join the text directly.
  for (const auto& [k, v] : updates)  // std::map: ascending byte order
    if (!v.empty() && !written.contains(k)) kept.push_back(k + " = " + v);
  std::string out;
  for (const auto& l : kept) out += l + "\r\n";
  if (kept.empty()) out = "\r\n";
  // Checked before anything on disk is touched, so a bad value leaves the old file as it was. The
  // whole text is parsed, which means an existing error on an unrelated line blocks the update
  // too.
  if (auto c = ParseConfig(out); !c) return fail("agent.conf would not be readable after this change", c.error());
  if (auto st = ensureDataDir(dataDir); !st) return st;
  auto st =
      base::writeDurable(hostPath(path), out, base::writeMode::unflushedMove, 0640, path, base::leftover::replace);
  if (st) store::crashPoint("settings.written");
  return st;
}

// An existing file is left alone. created is set before the write is attempted, so a caller must
// look at err as well to know whether the file is there.
ensuredConfig EnsureConfigFile(const std::string& dataDir) {
  ensuredConfig r;
  r.path = configPath(dataDir);
  struct stat st;
  if (::stat(hostPath(r.path).c_str(), &st) == 0) return r;
  r.created = true;
  r.err = UpdateConfig(dataDir);
  return r;
}

std::string DefaultDataDir() {
  const char* pd = std::getenv("ProgramData");
  std::string base = (pd && *pd) ? pd : "C:\\ProgramData";
  return base + "\\KYV\\Agent";
}

std::string Config::ServerOrigin() const {
  std::string_view s = trim(Server);
  if (startsWith(s, "https://")) s.remove_prefix(8);
  if (startsWith(s, "http://")) s.remove_prefix(7);
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return "";
  std::string host(s);
  // An IPv6 address in brackets contains colons of its own, so the port is recognised by "]:"
  // instead: "[::1]" gains ":443", while "[::1]:8443" is kept. A port written in the server value
  // wins over the Port setting.
  bool bracket = !host.empty() && host[0] == '[';
  bool addPort = bracket ? host.find("]:") == std::string::npos : host.find(':') == std::string::npos;
  if (addPort) host += ":" + std::to_string(Port == 0 ? 443 : Port);
  return "https://" + host;
}

// Joins the origin and the pinned fingerprint, so a change of either gives a different string.
// Without a fingerprint the text ends in "|".
std::string Config::connTarget() const {
  std::string o = ServerOrigin();
  if (o.empty()) return "";
  return o + "|" + std::string(trim(Fingerprint));
}

// Moves the installer's answers from the registry into the settings file and returns a message to
// report, or an empty string when there was nothing to do. It backs off when the file cannot be
// loaded or already names a server or an enrolment link, so an administrator's own settings win.
std::string materializeInstallSettings(const std::string& dataDir, platform::registry& reg) {
  auto key = reg.open(platform::rootHive::HKLM, kInstallKey,
                      platform::KEY_QUERY_VALUE | platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY);
  if (!key) return "";
  std::string server = trimmedString(*key, "Server");
  std::string link = trimmedString(*key, "EnrollLink");
  if (server.empty() && link.empty()) return "";
  auto cfg = Load(dataDir);
  if (!cfg || !cfg->Server.empty() || !cfg->Enroll.empty()) return "";
  configUpdates up;
  if (!link.empty()) up["enroll"] = link;
  if (!server.empty()) {
    up["server"] = server;
    // A port that is missing or outside 1 to 65535 is left out. Passing it on would make the
    // parser refuse the whole update, server included.
    if (auto p = parseInt(trimmedString(*key, "Port")); p && *p >= 1 && *p <= 65535) up["port"] = std::to_string(*p);
    if (auto t = trimmedString(*key, "Token"); !t.empty()) up["token"] = t;
    if (auto f = trimmedString(*key, "Fingerprint"); !f.empty()) up["fingerprint"] = f;
  }
  if (auto ch = trimmedString(*key, "Channel"); (ch == "websocket" || ch == "poll") && cfg->Channel.empty())
    up["channel"] = ch;
  if (auto tags = trimmedString(*key, "Tags"); !tags.empty() && cfg->Tags.empty()) up["tags"] = tags;
  if (trimmedString(*key, "Dev") == "1" && !cfg->Dev) up["dev"] = "true";
  if (auto st = UpdateConfig(dataDir, up); !st)
    return "the installer's answers could not be written to agent.conf: " + st.error().text();
  // Cleared only after the file was written, so a failed write leaves the answers for another
  // attempt. Once they are gone, removing the server from the file later does not bring the old
  // one back. Errors here are ignored because the settings are already stored.
  for (const char* name : {"Server", "Port", "Fingerprint", "EnrollLink", "Token"}) (void)key->setString(name, "");
  return "the installer's answers were written to " + configPath(dataDir);
}

void clearInstallEnroll(platform::registry& reg) {
  auto key = reg.open(platform::rootHive::HKLM, kInstallKey, platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY);
  if (!key) return;
  (void)key->setString("EnrollLink", "");
  (void)key->setString("Token", "");
}

// Always returns a usable result: the current file, else the accepted copy, else the default cfg.
// problem is empty only in the first case, so it tells the caller that the file on disk is not
// what is in use.
loadedConfig loadConfigOrLast(const std::string& dataDir) {
  auto c = Load(dataDir);
  if (c) {
    keepAccepted(dataDir);
    return {std::move(*c), ""};
  }
  loadedConfig r;
  r.problem = c.error().text();
  if (auto data = readWhole(acceptedPath(dataDir))) {
    if (auto last = ParseConfig(*data)) {
      r.cfg = std::move(*last);
      r.problem += "; the settings last read correctly stay in use";
    }
  }
  return r;
}

// Meant to run after a successful Load, because it copies the file without checking its contents.
// If the file cannot be read, the copy is deleted; otherwise settings from a file the
// administrator removed could return at a later failed load.
void keepAccepted(const std::string& dataDir) {
  std::string acc = acceptedPath(dataDir);
  auto data = readWhole(configPath(dataDir));
  if (!data) {
    ::unlink(hostPath(acc).c_str());
    return;
  }
  // Skips the write when nothing changed, so repeated loads do not rewrite the copy.
  if (auto old = readWhole(acc); old && *old == *data) return;
  (void)base::writeDurable(hostPath(acc), *data, base::writeMode::inPlace, 0600, acc);
}

// Gives a cheap text to compare for noticing a saved file: modification time in nanoseconds, size
// and mode. An ordinary file with mode 0640 and 120 bytes ends in "/120/-rw-r-----". A failed stat
// gives an empty string, so a file that appears or disappears changes the stamp too.
std::string configStamp(const std::string& path) {
  struct stat st;
  if (::stat(hostPath(path).c_str(), &st) != 0) return "";
  int64_t ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::string mode;
  if (S_ISDIR(st.st_mode))
    mode += 'd';
  else if (S_ISLNK(st.st_mode))
    mode += 'L';
  else if (S_ISFIFO(st.st_mode))
    mode += 'p';
  else if (S_ISSOCK(st.st_mode))
    mode += 'S';
  else if (S_ISCHR(st.st_mode))
    mode += "Dc";
  else if (S_ISBLK(st.st_mode))
    mode += 'D';
  if (st.st_mode & S_ISUID) mode += 'u';
  if (st.st_mode & S_ISGID) mode += 'g';
  if (st.st_mode & S_ISVTX) mode += 't';
  if (mode.empty()) mode = "-";
  const char* rwx = "rwxrwxrwx";
  // Shifts the owner-read bit 0400 right once per position, which walks the nine permission bits
  // in the order of the rwx text.
  for (int i = 0; i < 9; i++) mode += (st.st_mode & (0400 >> i)) ? rwx[i] : '-';
  return fmt::format("{}/{}/{}", ns, int64_t(st.st_size), mode);
}

}  // namespace halvarine::agent
