// The tables of how traffic reaching the host is redirected (port proxy entries, NAT static
// mappings) or admitted (inbound firewall rules, firewall profiles, network categories), as text
// lines of their sources, at most 50,000 a query.

#include "internal/agent/osquery/exttables.h"
#include "internal/base/text.h"

namespace halvarine::agent {

using namespace std::chrono_literals;

namespace {

// The fields of each line of a child's output: carriage returns removed, lines at line feeds,
// fields at runs of white space.
std::vector<std::vector<std::string>> outputFields(std::string_view out) {
  // Each line end, the last one included, opens another line, so "a b\n" gives {a, b} and then a
  // line of no fields, and empty output gives one line of no fields. The callers drop such lines
  // by their field count.
  std::vector<std::vector<std::string>> lines;
  std::string text;
  for (char c : out)
    if (c != '\r') text += c;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    std::string_view line(text.data() + start, end - start);
    size_t i = 0;
    while (i < line.size()) {
      // Runes are decoded whole and skipped by their width, so a character of several bytes is
      // never split and white space outside ASCII parts fields too.
      auto [r, w] = base::decodeRune(line, i);
      if (base::isSpaceRune(r)) {
        i += w;
        continue;
      }
      size_t j = i;
      while (j < line.size()) {
        auto [r2, w2] = base::decodeRune(line, j);
        if (base::isSpaceRune(r2)) break;
        j += w2;
      }
      fields.emplace_back(line.substr(i, j - i));
      i = j;
    }
    lines.push_back(std::move(fields));
    // For a last line without a line feed, end is text.size(), so start passes it and the loop
    // ends.
    start = end + 1;
  }
  return lines;
}

// Single spaces between fields and none in front: nothing is put before a field while s is still
// empty.
std::string joined(const std::vector<std::string>& fields) {
  std::string s;
  for (const auto& f : fields) s += (s.empty() ? "" : " ") + f;
  return s;
}

// The output lines of a PowerShell command, or its failure row.
std::optional<std::vector<std::vector<std::string>>> psLines(redirectRows& rows, const base::context& ctx,
                                                             std::string_view source, std::string_view command) {
  psResult r = runPowerShell(ctx, 30s, command);
  // The failure row is written here, so a caller only skips its own source on nullopt and the rows
  // collected before it stay.
  if (r.err) {
    rows.failed(source, r.err->text());
    return std::nullopt;
  }
  return outputFields(r.out);
}

}  // namespace

// line_no is the place in lines, with skipped empty lines counted: {"one", "", "three"} gives 1
// and 3. The count in taken runs on over all calls on the same object, so the limit holds for the
// query as a whole and not for each source.
void redirectRows::add(std::string_view source, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string lineNo = std::to_string(i + 1);
    // Tested inside the loop and ahead of the empty-line test: once the limit is reached, each
    // later source that has lines adds just this one row, and a source without lines adds none.
    if (taken >= kMaxLines) {
      rows.push_back(
          {{"source", std::string(source)}, {"line_no", lineNo}, {"line", ""}, {"error", "line limit reached"}});
      return;
    }
    if (lines[i].empty()) continue;
    ++taken;
    rows.push_back({{"source", std::string(source)}, {"line_no", lineNo}, {"line", lines[i]}, {"error", ""}});
  }
}

void redirectRows::failed(std::string_view source, std::string_view error) {
  rows.push_back({{"source", std::string(source)}, {"line_no", "0"}, {"line", ""}, {"error", cellError(error)}});
}

// Cuts at the last separator, so the first part may hold separators itself: "fe80::1/a/443" gives
// "fe80::1/a" and "443". The flag tells "/", two empty parts, from a text without a separator.
std::tuple<std::string, std::string, bool> cutLast(std::string_view s, char sep) {
  size_t i = s.rfind(sep);
  if (i == std::string_view::npos) return {"", "", false};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1)), true};
}

base::Result<extRows> genPortRedirects(const base::context& ctx, const osqext::queryContext&) {
  redirectRows rows;
  std::vector<std::string> proxy;
  for (const char* kind : {"v4tov4", "v4tov6", "v6tov4", "v6tov6"}) {
    for (const char* proto : {"tcp", "udp"}) {
      auto k = openHKLM(std::string("SYSTEM\\CurrentControlSet\\Services\\PortProxy\\") + kind + "\\" + proto);
      // A missing key is the normal case of no entries of that kind and is passed over without an
      // error row, as is a value that cannot be read as a string.
      if (!k) continue;
      auto names = k->valueNames();
      if (!names) continue;
      for (const auto& name : *names) {
        auto value = k->stringValue(name);
        if (!value) continue;
        auto [listenAddr, listenPort, okListen] = cutLast(name, '/');
        auto [connectAddr, connectPort, okConnect] = cutLast(*value, '/');
        if (okListen && okConnect)
          proxy.push_back(joined({kind, proto, listenAddr, listenPort, connectAddr, connectPort}));
      }
    }
  }
  // Added once for all eight keys, so the line numbers run on from one kind and protocol to the
  // next.
  rows.add("portproxy", proxy);
  if (auto lines = psLines(rows, ctx, "winnat", kNatCommand)) {
    std::vector<std::string> nat;
    for (auto& f : *lines) {
      // Protocol, two addresses and two ports are the least a mapping needs. Further fields are
      // kept, so a name with spaces such as "web nat" stays at the end of the line.
      if (f.size() < 5) continue;
      // Gives the protocol the same spelling as in the portproxy lines, whatever case PowerShell
      // printed.
      f[0] = base::asciiLower(f[0]);
      nat.push_back(joined(f));
    }
    rows.add("winnat", nat);
  }
  return std::move(rows.rows);
}

base::Result<extRows> genInboundFilter(const base::context& ctx, const osqext::queryContext&) {
  redirectRows rows;
  const std::pair<const char*, const char*> sources[] = {
      {"local", "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy"},
      {"gpo", "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall"}};
  const std::pair<const char*, const char*> profiles[] = {
      {"DomainProfile", "Domain"}, {"StandardProfile", "Private"}, {"PublicProfile", "Public"}};
  for (const auto& [source, path] : sources) {
    std::vector<std::string> rules, profileLines;
    if (auto k = openHKLM(std::string(path) + "\\FirewallRules")) {
      if (auto names = k->valueNames()) {
        for (const auto& name : *names) {
          auto v = k->stringValue(name);
          // Only the direction is tested, and with its exact case: blocking rules and rules that
          // are not active become rows as well.
          if (v && v->find("Dir=In") != std::string::npos) rules.push_back(name + "=" + *v);
        }
      }
    }
    for (const auto& [key, label] : profiles) {
      auto k = openHKLM(std::string(path) + "\\" + key);
      if (!k) continue;
      // A value that is missing or not an integer leaves its text empty, so "enabled=" (not set
      // here) differs from "enabled=0" (switched off). An action other than 0 or 1 is left empty
      // too.
      std::string enabled, inbound;
      if (auto n = k->integerValue("EnableFirewall")) enabled = std::to_string(n->first);
      if (auto n = k->integerValue("DefaultInboundAction"))
        inbound = n->first == 0 ? "allow" : n->first == 1 ? "block" : "";
      profileLines.push_back(std::string(source) + " " + label + " enabled=" + enabled + " inbound=" + inbound);
    }
    rows.add(std::string("fwrule-") + source, rules);
    // Both passes use the source name fwprofile, so line_no starts at 1 again for gpo. The first
    // word of the line tells the two apart.
    rows.add("fwprofile", profileLines);
  }
  if (auto lines = psLines(rows, ctx, "netprofile", kNetProfileCommand)) {
    std::vector<std::string> nets;
    for (auto& f : *lines) {
      if (f.size() != 2) continue;
      // Brings the category to the label that the profile lines use, so both can be matched by the
      // same word.
      if (f[1] == "DomainAuthenticated") f[1] = "Domain";
      nets.push_back(f[0] + " " + f[1]);
    }
    rows.add("netprofile", nets);
  }
  // A member of a local is not moved on return by itself; without std::move the whole row list
  // would be copied.
  return std::move(rows.rows);
}

}  // namespace halvarine::agent
